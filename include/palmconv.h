/* palmconv: converts Palm text document databases (.pdb) into the converted database format.
 * The C interface of the converter, for C89 and later and for C++. Every function may be called
 * from several threads at once; none prints, exits, raises a signal or opens a window. */
#ifndef PALMCONV_H
#define PALMCONV_H

#include <stddef.h>

#if defined(_WIN32) && defined(PALMCONV_SHARED_BUILD)
#define PALMCONV_API __declspec(dllexport)
#elif defined(__GNUC__) && __GNUC__ >= 4
#define PALMCONV_API __attribute__((visibility("default")))
#else
#define PALMCONV_API
#endif

#ifdef __cplusplus
extern "C" {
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
 * the program itself would write (the third-from-last character of the name made 'h'). An old
 * output is replaced as the program replaces it: whole, or never left passing for a database. */
PALMCONV_API palmconv_status palmconv_convert_file(const char *input_path,
                                                   const char *output_path);

/* Converts the `input_size` bytes at `input`; on success `*output` holds `*output_size` bytes,
 * to be given back with palmconv_free, and otherwise is NULL. */
PALMCONV_API palmconv_status palmconv_convert_memory(const void *input, size_t input_size,
                                                     void **output, size_t *output_size);

/* Gives back an output of palmconv_convert_memory; nothing for NULL. */
PALMCONV_API void palmconv_free(void *p);

/* Converts an input of `input_size` bytes of any size in constant memory: `read` fills `buf`
 * with up to `size` bytes from `offset` and returns how many it read (fewer only at the end), or
 * -1 on failure; `write` takes the output in order, in pieces, and returns 0 on success. */
PALMCONV_API palmconv_status palmconv_convert_stream(
    long long (*read)(void *ctx, unsigned long long offset, void *buf, size_t size),
    void *read_ctx, unsigned long long input_size,
    int (*write)(void *ctx, const void *buf, size_t size), void *write_ctx);

#ifdef __cplusplus
}
#endif

#endif /* PALMCONV_H */
