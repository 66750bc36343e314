// The conformance fixture's helpers; see storage_fixture.hpp.
#include "storage/storage_fixture.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "storage/sample_job.hpp"

namespace orvane::storage::testing {

void StorageTest::SetUp() {
  backend_ = GetParam().open();
  ASSERT_TRUE(backend_) << "the " << GetParam().name << " store did not open";
}

void StorageTest::fresh_store() {
  backend_.reset();
  backend_ = GetParam().open();
  ASSERT_TRUE(backend_) << "the " << GetParam().name << " store did not open";
}

void StorageTest::TearDown() {
  if (backend_) backend_->inject(nullptr);
  backend_.reset();
}

NewJob StorageTest::job(std::string queue, std::string task) { return sample_job(std::move(queue), std::move(task)); }

Job StorageTest::enqueue(std::string queue, std::vector<std::string> deps, std::optional<std::string> ns,
                         int32_t priority, std::optional<int64_t> scheduled_at) const {
  NewJob nj = job(std::move(queue));
  nj.priority = priority;
  nj.scheduled_at = scheduled_at.value_or(now_ms() - 1000);
  nj.timeout_ms = 60000;
  nj.namespace_ = std::move(ns);
  nj.depends_on = std::move(deps);
  return enqueue(std::move(nj));
}

Job StorageTest::enqueue(NewJob nj) const {
  auto out = st().enqueue({std::move(nj)});
  EXPECT_TRUE(out) << out.error().message();
  return out && !out->empty() ? out->front() : Job{};
}

std::vector<Job> StorageTest::claim_all(const std::string& queue, const std::optional<std::string>& ns) const {
  auto out = st().claim_batch({queue}, now_ms(), ns, 1000, {});
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->claimed : std::vector<Job>{};
}

std::pair<Job, int64_t> StorageTest::dispatched(const std::string& owner) const {
  Job job = enqueue();
  auto claimed = claim_all();
  EXPECT_EQ(claimed.size(), 1u);
  auto epoch = st().claim_execution(job.id, owner);
  EXPECT_TRUE(epoch && *epoch);
  return {job, epoch && *epoch ? **epoch : -1};
}

std::vector<std::vector<std::string>> StorageTest::rows(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  for (auto& r : backend_->query(sql)) {
    std::vector<std::string> cells;
    for (auto& c : r) cells.push_back(c.value_or("NULL"));
    out.push_back(std::move(cells));
  }
  return out;
}

int64_t StorageTest::count(const std::string& sql) const {
  auto r = backend_->query(sql);
  if (r.empty() || r[0].empty()) return -1;
  return r[0][0] ? std::stoll(*r[0][0]) : 0;
}

std::optional<std::string> StorageTest::text(const std::string& sql) const {
  auto r = backend_->query(sql);
  if (r.empty() || r[0].empty()) return std::nullopt;
  return r[0][0];
}

int64_t StorageTest::count_where(std::string_view table, std::string_view column, const std::string& value) const {
  return count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, value));
}

std::string StorageTest::live(const std::string& id, std::string_view column) const {
  return text(fmt::format("SELECT {} FROM jobs WHERE id = '{}'", column, id)).value_or("NULL");
}

std::string StorageTest::archived(const std::string& id, std::string_view column) const {
  return text(fmt::format("SELECT {} FROM archived_jobs WHERE id = '{}'", column, id)).value_or("NULL");
}

std::string unquoted(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (char c : sql)
    if (c != '`' && c != '"') out.push_back(c);
  return out;
}

std::string backend_name(const ::testing::TestParamInfo<BackendFactory>& info) { return info.param.name; }

void TestBackend::edit_dead_letter(const std::string& id,
                                   const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string sets;
  for (const auto& [column, literal] : fields) {
    std::string value = literal;
    if (literal.starts_with('"')) {
      auto doc = json::parse(literal);
      ASSERT_TRUE(doc && doc->root().is_string()) << literal;
      value = "'";
      for (char c : doc->root().as_string()) value += c == '\'' ? std::string("''") : std::string(1, c);
      value += "'";
    } else if (literal == "null") {
      value = "NULL";
    }
    if (!sets.empty()) sets += ", ";
    sets += column + " = " + value;
  }
  exec("UPDATE dead_letter SET " + sets + " WHERE id = '" + id + "'");
}

}  // namespace orvane::storage::testing
