/*
 * Answers questions about files through stat(), which follows symbolic links, prints bytes as hex,
 * and draws from the program's rand() sequence.
 */
#include "util/file_handle.h"

#include "util/util_errors.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

bool zet_file_exists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

long long zet_file_size(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return (long long)st.st_size;
}

bool zet_same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    // A path that cannot be queried counts as different, so an output that does not exist yet
    // passes the check.
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int zet_check_output_not_input(const char* output, const char* input)
{
    if (!zet_same_file(output, input)) return 0;
    printf("zet log : output [%s] is the input file [%s]!\n", output, input);
    return ZET_E_SAME_FILE;
}

void zet_u8_printf(const uint8_t* bytes, int count)
{
    // 20 bytes give one full line, then four bytes with no closing newline.
    for (int i = 0; i < count; ++i) printf("%02X%s", bytes[i], (i + 1) % 16 == 0 ? "\n" : " ");
}

uint8_t zet_rand_byte() { return uint8_t(rand() & 0xFF); }
int zet_temp_draw_rand() { return rand(); }
int zet_temp_draw_rand16() { return rand() & 0xFFFF; }
