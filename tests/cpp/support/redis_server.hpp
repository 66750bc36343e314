// The Redis server the tests run against: 127.0.0.1 on the port
// ORVANE_TEST_REDIS_PORT names (6379 without it), database 0, as for the
// Python suite; and the removal of the keys a test made under its own prefix.
// The machine's server may be shared with other runs, so a test never
// flushes it: it deletes what it wrote. A missing server fails the test; it
// never skips it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage::testing {

inline constexpr const char* kRedisHost = "127.0.0.1";

// A value that is no port stops the run at once rather than sending every
// test to some other server.
inline int redis_port() {
  static const int port = [] {
    const char* env = std::getenv("ORVANE_TEST_REDIS_PORT");
    if (env == nullptr || *env == '\0') return 6379;
    const std::string_view text(env);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
      std::fprintf(stderr, "ORVANE_TEST_REDIS_PORT='%s' is not a port (1-65535)\n", env);
      std::abort();
    }
    return value;
  }();
  return port;
}

// "127.0.0.1:<port>", as the backend's errors name the server.
inline std::string redis_address() { return std::string(kRedisHost) + ":" + std::to_string(redis_port()); }

// The test server's URL, database `db`; `userinfo` ("user:password") goes
// before the host when given.
inline std::string redis_url(int db = 0, std::string_view userinfo = {}) {
  std::string url = "redis://";
  if (!userinfo.empty()) {
    url += userinfo;
    url += '@';
  }
  return url + redis_address() + "/" + std::to_string(db);
}

// A key prefix no other test, nor another process, uses: "t:<16 hex>:".
// It holds no glob characters, as delete_redis_keys needs.
inline std::string fresh_redis_prefix() {
  std::random_device rd;
  const uint64_t bits = (uint64_t{rd()} << 32) ^ rd();
  char out[24];
  std::snprintf(out, sizeof out, "t:%016llx:", static_cast<unsigned long long>(bits));
  return out;
}

// Deletes every key of database 0 that begins with `prefix`, one SCAN page
// at a time with one UNLINK per page, on a connection of its own: the
// backend's pool may be the thing under test (a fault hook left set, a pool
// cut by a proxy), and a test that failed must still leave nothing behind.
// The prefix must hold no glob characters. Returns false, and fails the
// current test, when the server could not be reached or refused a command.
inline bool delete_redis_keys(std::string_view prefix) {
  const timeval bound{10, 0};
  std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnectWithTimeout(kRedisHost, redis_port(), bound),
                                                        &redisFree);
  if (!c || c->err) {
    ADD_FAILURE() << "deleting the keys under " << prefix << ": the Redis server at " << redis_address()
                  << " is not reachable" << (c ? std::string(": ") + c->errstr : std::string());
    return false;
  }
  redisSetTimeout(c.get(), bound);
  using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* r =
        static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    return Reply(r, &freeReplyObject);
  };
  const std::string pattern = std::string(prefix) + "*";
  std::string cursor = "0";
  do {
    Reply page = run({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (!page || page->type != REDIS_REPLY_ARRAY || page->elements != 2) {
      ADD_FAILURE() << "SCAN of " << prefix
                    << " failed: " << (page && page->type == REDIS_REPLY_ERROR ? page->str : c->errstr);
      return false;
    }
    cursor.assign(page->element[0]->str, page->element[0]->len);
    const redisReply* found = page->element[1];
    if (found->elements == 0) continue;
    std::vector<std::string> unlink{"UNLINK"};
    for (size_t i = 0; i < found->elements; ++i) unlink.emplace_back(found->element[i]->str, found->element[i]->len);
    Reply gone = run(unlink);
    if (!gone || gone->type == REDIS_REPLY_ERROR) {
      ADD_FAILURE() << "UNLINK under " << prefix << " failed: " << (gone ? gone->str : c->errstr);
      return false;
    }
  } while (cursor != "0");
  return true;
}

}  // namespace orvane::storage::testing
