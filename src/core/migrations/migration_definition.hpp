// What every migration file needs to state its migration: the plain statement
// and the definition of a stateless migration class with its one instance.
// The core and the workflow schemas define theirs alike, so a runner treats
// both the same.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/migrations/migration.hpp"

namespace orvane::migrations {

// Wraps a plain statement text with no tolerance.
inline MigrationStatement plain(std::string sql) { return {std::move(sql), Tolerance::None}; }

}  // namespace orvane::migrations

// Defines the stateless migration class `id` with version `version`, whose
// up() is `up_fn(bool is_postgres)`, and its shared instance.
#define ORVANE_DEFINE_MIGRATION(id, version, up_fn)                                                    \
  class id final : public Migration {                                                                  \
   public:                                                                                             \
    std::string_view name() const override { return version; }                                         \
    std::vector<MigrationStatement> up(bool is_postgres) const override { return up_fn(is_postgres); } \
  };                                                                                                   \
  const Migration& id##_instance() {                                                                   \
    static const id instance;                                                                          \
    return instance;                                                                                   \
  }
