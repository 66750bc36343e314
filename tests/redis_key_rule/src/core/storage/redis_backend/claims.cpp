// Reads job:<id> (a family in a comment is fine).
const char* kField = "queue";  // a document field of the same name is fine
std::string doc_key(std::string_view p, std::string_view id) { return std::string(p) + "job:" + std::string(id); }
std::string pending(std::string_view p, std::string_view q) { return key(p, {"queue", q, "pending"}); }
const char* kLua = R"lua(
local doc = redis.call('GET', ARGV[1] .. id) -- 'job:' in a Lua comment is fine
redis.call('SADD', ARGV[2] .. 'topics', id)
)lua";
const char* kEdges = R"lua(
local deps = redis.call('SMEMBERS', ARGV[1] .. id .. ':depends_on')
)lua";
