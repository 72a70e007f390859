/* kova driven from C in the wait mode, for client_start_bench: the floor
 * of a cold launch, and of one through a launcher started ahead. */
#ifndef KOVA_BENCH_CLIENT_START_C_H
#define KOVA_BENCH_CLIENT_START_C_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A launcher spawned and not yet fed: its pid and the caller's ends of its
 * standard input (a socket), its standard output and its handoff socket. */
struct c_spawned {
  pid_t launcher;
  int in, out, sock;
};

/* What a launch gave: the launcher, the program's pid, the master and the
 * program's pidfd (-1 when the message held only the master). */
struct c_started {
  pid_t launcher;
  int pid;
  int fds[2];
};

/* Spawns `kova` with its ends of the pipes and sockets; 0, or -1. */
int c_spawn(const char* kova, struct c_spawned* spawned);

/* Sends `request` to a spawned launcher, reads the success line and
 * receives the handoff; 0, or -1 on any failure. */
int c_finish(struct c_spawned* spawned, const char* request, struct c_started* out);

/* Both, one after the other: a cold launch. */
int c_start(const char* kova, const char* request, struct c_started* out);

#ifdef __cplusplus
}
#endif

#endif
