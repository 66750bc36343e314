// The PostgreSQL arm of the suite: a migrated schema of the test's own on the
// server of pg_server.hpp, dropped at the end; a plain libpq connection
// confined to it for reading rows back; and the fault seam of the backend's
// connections. The one file of the suite that sees PostgreSQL.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <mutex>
#include <optional>

#include "core/storage/postgres/postgres_storage.hpp"
#include "storage/backend.hpp"
#include "support/pg_server.hpp"

namespace orvane::storage::testing {
namespace {

// A small pool: the suite runs many stores at once on one server.
constexpr uint32_t kPoolSize = 4;

// The error an injected fault stands for, of the kind the server's SQLSTATE
// would give it.
CoreError pg_fault(Fault f) {
  switch (f) {
    case Fault::Io:
      return CoreError::database("injected: could not write to file", DbErrorKind::Unavailable);
    case Fault::Busy:
      return CoreError::database("injected: could not serialize access", DbErrorKind::Busy);
    case Fault::UniqueViolation:
      return CoreError::database("injected: duplicate key value violates unique constraint",
                                 DbErrorKind::UniqueViolation);
    case Fault::LostAnswer:
      break;  // not a refusal: see inject
  }
  return CoreError::database("injected");
}

// Raw reads come back as SQLite writes them, so that a test compares cells
// once for both dialects: a boolean as 1 or 0, a bytea as its bytes.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;

std::string sqlite_form(const PGresult* res, int r, int c) {
  std::string cell(PQgetvalue(res, r, c), PQgetlength(res, r, c));
  if (PQftype(res, c) == kBoolOid) return cell == "t" ? "1" : "0";
  if (PQftype(res, c) == kByteaOid) {
    size_t n = 0;
    unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(cell.c_str()), &n);
    std::string out(reinterpret_cast<const char*>(bytes), n);
    PQfreemem(bytes);
    return out;
  }
  return cell;
}

class PostgresBackend final : public TestBackend {
 public:
  static std::unique_ptr<TestBackend> open() {
    std::string schema = fresh_schema();
    auto pg = PostgresStorage::open(pg_url(), kPoolSize, schema, true);
    if (!pg) {
      ADD_FAILURE() << "opening schema " << schema << " at " << pg_url() << ": " << pg.error().message();
      drop_schema(schema);
      return nullptr;
    }
    PGconn* raw = PQconnectdb(pg_url().c_str());
    if (PQstatus(raw) != CONNECTION_OK) {
      ADD_FAILURE() << "raw connection to " << pg_url() << ": " << PQerrorMessage(raw);
      PQfinish(raw);
      drop_schema(schema);
      return nullptr;
    }
    auto backend = std::unique_ptr<PostgresBackend>(new PostgresBackend(schema, std::move(*pg), raw));
    backend->exec("SET search_path TO \"" + schema + "\"");
    return backend;
  }

  ~PostgresBackend() override {
    pg_->set_fault_hook(nullptr);
    PQfinish(raw_);
    storage_.reset();
    pg_.reset();  // the pool closes before its schema goes
    drop_schema(schema_);
  }

  const Storage& storage() const override { return *storage_; }

  Result<Storage> open_other() const override {
    auto other = PostgresStorage::open(pg_url(), kPoolSize, schema_, false);
    ORVANE_TRY(other);
    return Storage(std::move(*other));
  }

  bool has(Capability) const override { return true; }

  TextRows query(const std::string& sql) const override {
    std::lock_guard lock(raw_mutex_);
    TextRows out;
    PGresult* res = PQexec(raw_, sql.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    } else {
      for (int r = 0; r < PQntuples(res); ++r) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < PQnfields(res); ++c) {
          if (PQgetisnull(res, r, c))
            row.emplace_back();
          else
            row.emplace_back(sqlite_form(res, r, c));
        }
        out.push_back(std::move(row));
      }
    }
    PQclear(res);
    return out;
  }

  void exec(const std::string& sql) const override { query(sql); }

  void inject(FaultPicker pick) const override {
    if (!pick) {
      pg_->set_fault_hook(nullptr);
      return;
    }
    pg_->set_fault_hook([pick = std::move(pick)](std::string_view sql) -> std::optional<postgres::Fault> {
      auto fault = pick(sql);
      if (!fault) return std::nullopt;
      if (*fault == Fault::LostAnswer) return postgres::CutAfterSend{};
      return pg_fault(*fault);
    });
  }

 private:
  PostgresBackend(std::string schema, PostgresStorage pg, PGconn* raw)
      : schema_(std::move(schema)), pg_(pg), storage_(std::in_place, std::move(pg)), raw_(raw) {}

  std::string schema_;
  std::optional<PostgresStorage> pg_;
  std::optional<Storage> storage_;
  mutable std::mutex raw_mutex_;
  PGconn* raw_;  // guarded by raw_mutex_
};

}  // namespace

BackendFactory postgres_backend() { return {"postgres", &PostgresBackend::open}; }

}  // namespace orvane::storage::testing
