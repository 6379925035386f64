/* Runs a command with its standard output sent to /dev/null and prints "wall-seconds peak-KiB":
 * the wall time on the monotonic clock from just before the fork to the reaped exit (to the
 * tenth of a millisecond, where /usr/bin/time gives ten milliseconds) and the command's peak
 * resident size as wait4 reports it. Exits with the command's status (127 when it cannot run).
 * Kept tiny: the fork copies this program, and its resident pages count in the child's peak.
 *   wall_and_peak command [argument ...] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: wall_and_peak command [argument ...]\n");
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0)
    {
        perror("wall_and_peak: fork");
        return 127;
    }
    if (child == 0)
    {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
            _exit(127);
        execvp(argv[1], argv + 1);
        perror("wall_and_peak: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0)
    {
        if (errno != EINTR)
        {
            perror("wall_and_peak: wait4");
            return 127;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%.4f %ld\n", wall, usage.ru_maxrss);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
