// Adds no separator after p: "a:" and "7" give "a:wf:run:7".
std::string run_key(std::string_view p, std::string_view id) { return std::string(p) + "wf:run:" + std::string(id); }
