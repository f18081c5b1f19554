/* palmconv: converts Palm text document databases (.pdb) into the converted database format.
 * The C interface of the converter, for C89 and later and for C++98 and later. Every function may
 * be called from several threads at once, and again from inside the callbacks it calls; none
 * prints, exits, raises a signal or opens a window. A NULL pointer argument is a failure with the
 * status each function names, never a crash. */
#ifndef PALMCONV_H
#define PALMCONV_H

#include <stddef.h>

/* The version of this header; palmconv_version() gives the library's, which agrees with it for a
 * library of the same release. PALMCONV_VERSION_NUMBER is major * 10000 + minor * 100 + patch. */
#define PALMCONV_VERSION_MAJOR 1
#define PALMCONV_VERSION_MINOR 0
#define PALMCONV_VERSION_PATCH 0
#define PALMCONV_VERSION_NUMBER                                                  \
    (PALMCONV_VERSION_MAJOR * 10000 + PALMCONV_VERSION_MINOR * 100 + PALMCONV_VERSION_PATCH)
#define PALMCONV_VERSION_STRING "1.0.0"

/* Building the library itself exports the functions; on Windows a caller of the DLL imports them,
 * and a caller of a static build defines PALMCONV_STATIC. */
#if defined(_WIN32) && defined(PALMCONV_SHARED_BUILD)
#define PALMCONV_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(PALMCONV_STATIC)
#define PALMCONV_API __declspec(dllimport)
#elif defined(__GNUC__) && __GNUC__ >= 4
#define PALMCONV_API __attribute__((visibility("default")))
#else
#define PALMCONV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The 64-bit integers of the stream's callbacks: long long and unsigned long long, named so that
 * the header stays clean under C89 and C++98, which lack them, with every compiler's warnings. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
__extension__ typedef long long palmconv_int64;
__extension__ typedef unsigned long long palmconv_uint64;
#pragma GCC diagnostic pop
#elif defined(_MSC_VER)
typedef __int64 palmconv_int64;
typedef unsigned __int64 palmconv_uint64;
#else
typedef long long palmconv_int64;
typedef unsigned long long palmconv_uint64;
#endif

/* The version of palmconv, such as "1.0.0". */
PALMCONV_API const char *palmconv_version(void);

/* How a conversion ended. */
typedef enum palmconv_status {
    PALMCONV_OK = 0,
    PALMCONV_FILE_NOT_FOUND,     /* the input could not be opened for reading and update */
    PALMCONV_INVALID_PDB,        /* the input is not a well-formed Palm text document database */
    PALMCONV_OUTPUT_NOT_FOUND,   /* the output path cannot be created or replaced */
    PALMCONV_OUTPUT_NOT_WRITTEN  /* writing the output failed, or there is no room for it */
} palmconv_status;

/* The program's message for `s`, such as "error: invalid pdb file", with no line end; "" for
 * PALMCONV_OK and for a value that is no status. */
PALMCONV_API const char *palmconv_message(palmconv_status s);

/* Converts the database at `input_path` into `output_path`, or, when that is NULL, into the path
 * the program itself would write (the third-from-last character of the name made 'h'; see
 * palmconv_output_path). An old output is replaced as the program replaces it: whole, or never
 * left passing for a database. A NULL `input_path` is PALMCONV_FILE_NOT_FOUND. */
PALMCONV_API palmconv_status palmconv_convert_file(const char *input_path,
                                                   const char *output_path);

/* The path palmconv_convert_file(input_path, NULL) writes, as snprintf gives a string: at most
 * `size` bytes go to `buffer`, its terminating NUL among them (nothing when `size` is 0, and
 * `buffer` may then be NULL); returns the whole path's length, or 0 where the path rule gives
 * none (the program's "error: output file not found") or `input_path` is NULL. */
PALMCONV_API size_t palmconv_output_path(const char *input_path, char *buffer, size_t size);

/* Why the calling thread's last conversion was refused, for a person to read: one line of
 * English with the facts behind it, such as "record 2 starts at byte 70,000, past the end of
 * the file (320 bytes)" (the input's path not included), or "" after a conversion that
 * succeeded or before any. Given as snprintf gives a string, as palmconv_output_path does:
 * at most `size` bytes go to `buffer`, its terminating NUL among them; returns the whole
 * reason's length. Each thread has its own; the words may change between versions, the
 * statuses never. */
PALMCONV_API size_t palmconv_reason(char *buffer, size_t size);

/* Converts the `input_size` bytes at `input`; on success `*output` holds `*output_size` bytes,
 * to be given back with palmconv_free, and otherwise is NULL. A NULL `output` or `output_size`
 * is PALMCONV_OUTPUT_NOT_FOUND; a NULL `input` with a size is PALMCONV_FILE_NOT_FOUND. */
PALMCONV_API palmconv_status palmconv_convert_memory(const void *input, size_t input_size,
                                                     void **output, size_t *output_size);

/* Gives back an output of palmconv_convert_memory; nothing for NULL. */
PALMCONV_API void palmconv_free(void *p);

/* Converts an input of `input_size` bytes of any size in constant memory: `read` fills `buf`
 * with up to `size` bytes from `offset` and returns how many it read (fewer is taken, and the
 * rest asked for again), or -1 on failure; `write` takes the output in order, in pieces, and
 * returns 0 on success. A C++ exception out of a callback is that callback failing: the
 * conversion ends with PALMCONV_FILE_NOT_FOUND from `read`, PALMCONV_OUTPUT_NOT_WRITTEN from
 * `write`, and the exception goes no further. A NULL `read` is PALMCONV_FILE_NOT_FOUND, a NULL
 * `write` PALMCONV_OUTPUT_NOT_FOUND. */
PALMCONV_API palmconv_status palmconv_convert_stream(
    palmconv_int64 (*read)(void *ctx, palmconv_uint64 offset, void *buf, size_t size),
    void *read_ctx, palmconv_uint64 input_size,
    int (*write)(void *ctx, const void *buf, size_t size), void *write_ctx);

#ifdef __cplusplus
}
#endif

#endif /* PALMCONV_H */
