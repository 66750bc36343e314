/* A stand-in prefork child for measuring the parent alone: it greets, then
 * answers every job frame at once with a success frame (no result, the
 * job's lease echoed), and never runs anything. The pool's own side (its
 * reader threads, the result loop, the claims and the settles) is then all a
 * drain measures: the most a prefork drain could do with a child that cost
 * nothing. Build and point ORVANE_PYTHON at a script that execs it:
 *
 *   cc -O2 -o /tmp/echo_child bench/prefork_echo_child.c
 *   printf '#!/bin/sh\nexec /tmp/echo_child\n' > /tmp/echo_py && chmod +x /tmp/echo_py
 *   ORVANE_PYTHON=/tmp/echo_py .venv/bin/python bench/throughput.py --child drain --dir DIR --pool prefork ...
 *
 * Its header parsing is a benchmark's: it finds "key":"value" by search.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *field(const char *line, const char *key, char *out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char *p = strstr(line, pat);
  if (!p) return NULL;
  p += strlen(pat);
  const char *e = strchr(p, '"');
  if (!e) return NULL;
  size_t n = (size_t)(e - p);
  if (n >= cap) n = cap - 1;
  memcpy(out, p, n);
  out[n] = 0;
  return out;
}

static long number(const char *line, const char *key) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":", key);
  const char *p = strstr(line, pat);
  return p ? atol(p + strlen(pat)) : 0;
}

int main(void) {
  /* As the real child does: our standard error back on 1 and 2, frames on a copy of 1. */
  int out_fd = dup(1);
  const char *fd = getenv("ORVANE_PREFORK_STDERR_FD");
  if (fd) {
    dup2(atoi(fd), 2);
    dup2(atoi(fd), 1);
    close(atoi(fd));
  }
  FILE *in = fdopen(0, "r");
  FILE *out = fdopen(out_fd, "w");
  fprintf(out,
          "{\"type\":\"hello\",\"executor_id\":\"echo\",\"sdk\":\"c\",\"version\":\"1\",\"tasks\":[],\"slots\":1,"
          "\"protocol_version\":1,\"capabilities\":[\"lease\"]}\n");
  fflush(out);
  static char line[65537], payload[1 << 16];
  char id[256], lease[256], task[256];
  while (fgets(line, sizeof line, in)) {
    if (strstr(line, "\"type\":\"shutdown\"")) break;
    for (long left = number(line, "payload_len"); left > 0;) {
      size_t got = fread(payload, 1, left < (long)sizeof payload ? (size_t)left : sizeof payload, in);
      if (got == 0) return 0;
      left -= (long)got;
    }
    if (!strstr(line, "\"type\":\"job\"") || !field(line, "id", id, sizeof id) ||
        !field(line, "task_name", task, sizeof task))
      continue;
    fprintf(out, "{\"type\":\"success\",\"job_id\":\"%s\",\"result_len\":null,\"task_name\":\"%s\",\"wall_time_ns\":1000", id,
            task);
    if (field(line, "lease", lease, sizeof lease)) fprintf(out, ",\"lease\":\"%s\"", lease);
    fprintf(out, "}\n");
    fflush(out);
  }
  return 0;
}
