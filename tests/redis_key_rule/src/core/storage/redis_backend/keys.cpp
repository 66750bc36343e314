// Each key is the prefix p plus an ordered segment list, passed to join.
std::string job_key(SV p, SV id) { return join(p, {"job", id}); }
std::string queue_pending_key(SV p, SV q) { return join(p, {"queue", q, "pending"}); }
std::string topics_key(SV p) { return join(p, {"topics"}); }
std::string wf_run_key(SV p, SV id) { return join(p, {"wf", "run", id}); }
