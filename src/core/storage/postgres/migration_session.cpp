// The migration runner's session on a backend connection; see
// migration_session.hpp.
#include "core/storage/postgres/migration_session.hpp"

#include <libpq-fe.h>

namespace orvane::storage::postgres {

Status MigrationSession::execute(std::string_view sql) { return conn_.exec(sql); }

Result<std::vector<std::string>> MigrationSession::first_column(std::string_view select_sql,
                                                                std::span<const std::string> params) {
  Statement st{std::string(select_sql), {}};
  st.binds.reserve(params.size());
  for (const std::string& p : params) st.binds.push_back(Value::text(p));
  auto rows = conn_.query(st);
  ORVANE_TRY(rows);
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(r.text(0));
  return out;
}

bool MigrationSession::in_transaction() const {
  // Nothing more goes out on a broken connection (a reply that never came,
  // a session lost): the pool closes it, which ends the server's
  // transaction with the session, and the runner keeps the first failure
  // rather than a ROLLBACK's.
  if (conn_.broken()) return false;
  // The runner opens its transactions with plain BEGIN texts, which the
  // connection's own bookkeeping does not see: the server's word decides.
  return conn_.in_transaction() || PQtransactionStatus(conn_.raw()) != PQTRANS_IDLE;
}

}  // namespace orvane::storage::postgres
