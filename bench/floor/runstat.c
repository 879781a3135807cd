/* Runs a command with its output discarded and prints "<wall µs> <CPU µs> <peak RSS KiB> <exit status>" on stdout.
 * A stopwatch of our own: the peak RSS a parent reads with wait4 includes what the child had
 * before exec, so the figures must come from a parent as small as this one, not from the
 * interpreter that drives the benchmark (GNU time would do, but rounds to 10 ms). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long microseconds(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char **argv) {
  struct timespec start, end;
  struct rusage usage;
  int status;
  pid_t pid;
  if (argc < 2) {
    fprintf(stderr, "usage: runstat <command> [argument …]\n");
    return 64;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%lld %lld %ld %d\n",
         (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000,
         microseconds(usage.ru_utime) + microseconds(usage.ru_stime), usage.ru_maxrss,
         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
