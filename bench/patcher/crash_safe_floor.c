/* The least a crash-safe patch of loose files must do, and nothing more: for every file, its new
 * bytes copied into a temporary beside it (created exclusively, given the original's mode), the
 * original renamed aside, the temporary renamed in; then one sync of the file system, so that the
 * new files and the renames are on the disk before anything is lost; then the originals deleted.
 * A crash before the sync leaves every original under its own or its aside name; after it, every
 * new file in place. An archive's new bytes (ARCHIVE_BYTES, one file) go the same way into one
 * temporary over ARCHIVE. No reading of a patch, no checksum, no record: what the updater does on
 * top of this is its own cost.
 *   crash_safe_floor GAME NEW LIST [ARCHIVE ARCHIVE_BYTES]
 * LIST names each loose file once a line, relative to both GAME (the original) and NEW (its new
 * bytes). Exits 0, or 1 with the failing call and path on standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char s_buffer[1 << 16];

static int fail(const char* call, const char* path)
{
    fprintf(stderr, "crash_safe_floor: %s %s: %s\n", call, path, strerror(errno));
    return 1;
}

/* Copies from into a new temporary at temp, with the mode of original (0644 when it is missing:
 * missing sets *fresh). */
static int copy_to_temp(const char* from, const char* temp, const char* original, int* fresh)
{
    struct stat status;
    *fresh = 0;
    if (stat(original, &status) != 0)
    {
        if (errno != ENOENT)
            return fail("stat", original);
        status.st_mode = 0644;
        *fresh = 1;
    }
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("open", from);
    const int out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
    if (out < 0)
    {
        close(in);
        return fail("create", temp);
    }
    for (;;)
    {
        const ssize_t got = read(in, s_buffer, sizeof s_buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("read", from);
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t put = write(out, s_buffer + done, (size_t)(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return fail("write", temp);
            done += put;
        }
    }
    close(in);
    if (fchmod(out, status.st_mode & 07777) != 0)
        return fail("fchmod", temp);
    if (close(out) != 0)
        return fail("close", temp);
    return 0;
}

/* The temporary in, the original aside under aside (left empty when there was none). */
static int replace(const char* from, const char* path, char* temp, char* aside, size_t room)
{
    int fresh = 0;
    snprintf(temp, room, "%s.temp", path);
    snprintf(aside, room, "%s.old", path);
    if (copy_to_temp(from, temp, path, &fresh))
        return 1;
    if (fresh)
        aside[0] = '\0';
    else if (rename(path, aside) != 0)
        return fail("rename", path);
    if (rename(temp, path) != 0)
        return fail("rename", temp);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6)
    {
        fprintf(stderr, "usage: crash_safe_floor GAME NEW LIST [ARCHIVE ARCHIVE_BYTES]\n");
        return 2;
    }
    const char* game = argv[1];
    const char* fresh = argv[2];
    FILE* list = fopen(argv[3], "r");
    if (!list)
        return fail("open", argv[3]);
    char line[4096], path[8192], from[8192], temp[8300], aside[8300];
    /* The asides to delete after the sync, one after another in one block. */
    size_t kept = 0, room = 1 << 20;
    char* asides = malloc(room);
    if (!asides)
        return fail("malloc", "asides");
    while (fgets(line, sizeof line, list))
    {
        line[strcspn(line, "\n")] = '\0';
        if (!line[0])
            continue;
        snprintf(path, sizeof path, "%s/%s", game, line);
        snprintf(from, sizeof from, "%s/%s", fresh, line);
        if (replace(from, path, temp, aside, sizeof temp))
            return 1;
        const size_t length = strlen(aside) + 1;
        if (kept + length > room)
        {
            room *= 2;
            asides = realloc(asides, room);
            if (!asides)
                return fail("realloc", "asides");
        }
        memcpy(asides + kept, aside, length);
        kept += length;
    }
    fclose(list);
    if (argc == 6)
    {
        if (replace(argv[5], argv[4], temp, aside, sizeof temp))
            return 1;
        const size_t length = strlen(aside) + 1;
        if (length > 1)
        {
            if (kept + length > room && !(asides = realloc(asides, room = kept + length)))
                return fail("realloc", "asides");
            memcpy(asides + kept, aside, length);
            kept += length;
        }
    }
    const int folder = open(game, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || syncfs(folder) != 0)
        return fail("syncfs", game);
    close(folder);
    for (size_t at = 0; at < kept; at += strlen(asides + at) + 1)
        if (unlink(asides + at) != 0)
            return fail("unlink", asides + at);
    free(asides);
    return 0;
}
