// What a storage backend brings to the conformance suite: a store of its own
// for each test (SQLite: a temporary file; PostgreSQL: a schema; Redis: a key
// prefix), a second handle on it, plain statements on a connection of the
// test's own for reading rows back, and the statement fault seam. A backend
// joins the suite by adding its factory to backends() (backends.cpp).
//
// Thread-safety: a TestBackend belongs to one test; its store may be used from
// any thread, and the fault picker is called on whichever thread runs a
// statement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/core_error.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage::testing {

// How an injected statement fails.
enum class Fault { Io, Busy, UniqueViolation };

// Sees the text of each statement a store's connections run (transaction
// control included) and names the fault it fails with, or none to run it.
using FaultPicker = std::function<std::optional<Fault>(std::string_view sql)>;

using TextRows = std::vector<std::vector<std::optional<std::string>>>;

class TestBackend {
 public:
  virtual ~TestBackend() = default;  // removes the store

  // The facade over the migrated store.
  virtual const Storage& storage() const = 0;
  // A second handle with its own connections on the same store, unmigrated.
  virtual Result<Storage> open_other() const = 0;
  // A statement on the test's own connection (outside the store's pool), for
  // reading rows back and setting up states no operation makes. A NULL cell is
  // nullopt. A failing statement fails the test.
  virtual TextRows query(const std::string& sql) const = 0;
  virtual void exec(const std::string& sql) const = 0;
  // Every later statement of the store passes `pick` first; null removes it.
  virtual void inject(FaultPicker pick) const = 0;
};

struct BackendFactory {
  std::string name;
  std::function<std::unique_ptr<TestBackend>()> open;  // null on a failed open (reported)
};

// gtest shows a test's backend by its name.
inline void PrintTo(const BackendFactory& factory, std::ostream* os) { *os << factory.name; }

// The backends the suite runs on.
const std::vector<BackendFactory>& backends();

}  // namespace orvane::storage::testing
