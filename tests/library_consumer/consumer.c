/* A C89 program on the installed library: each way of converting, as a command.
 *   consumer file IN [OUT]     consumer memory IN OUT     consumer stream IN OUT
 * prints the status's number and message on one line; consumer message N prints N's message.
 *   consumer batch
 * runs the commands of standard input's lines (words apart by spaces) one after another, where
 * starting a process is dear (under an emulator). */
#include <palmconv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long long read_file(void *ctx, unsigned long long offset, void *buf, size_t size)
{
    FILE *f = (FILE *)ctx;
    size_t got;
    if (fseek(f, (long)offset, SEEK_SET) != 0) return -1;
    got = fread(buf, 1, size, f);
    if (got == 0 && ferror(f)) return -1;
    return (long long)got;
}

static int write_file(void *ctx, const void *buf, size_t size)
{
    return fwrite(buf, 1, size, (FILE *)ctx) == size ? 0 : 1;
}

static int report(palmconv_status s)
{
    printf("%d %s\n", (int)s, palmconv_message(s));
    return s == PALMCONV_OK ? 0 : 1;
}

static int command(int argc, char **argv)
{
    FILE *in;
    FILE *out;
    long size;
    palmconv_status s;
    if (argc >= 3 && strcmp(argv[1], "file") == 0) {
        return report(palmconv_convert_file(argv[2], argc > 3 ? argv[3] : NULL));
    }
    if (argc == 3 && strcmp(argv[1], "message") == 0) {
        printf("[%s]\n", palmconv_message((palmconv_status)atoi(argv[2])));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "version") == 0) {
        printf("%s\n", palmconv_version());
        return 0;
    }
    if (argc != 4) return 2;
    in = fopen(argv[2], "rb");
    if (in == NULL) return report(PALMCONV_FILE_NOT_FOUND);
    fseek(in, 0, SEEK_END);
    size = ftell(in);
    out = fopen(argv[3], "wb");
    if (out == NULL) return 2;
    if (strcmp(argv[1], "memory") == 0) {
        char *bytes = (char *)malloc(size > 0 ? (size_t)size : 1);
        void *converted = NULL;
        size_t converted_size = 0;
        fseek(in, 0, SEEK_SET);
        if (bytes == NULL || fread(bytes, 1, (size_t)size, in) != (size_t)size) return 2;
        s = palmconv_convert_memory(bytes, (size_t)size, &converted, &converted_size);
        if (s == PALMCONV_OK && fwrite(converted, 1, converted_size, out) != converted_size) return 2;
        palmconv_free(converted);
        free(bytes);
    } else if (strcmp(argv[1], "stream") == 0) {
        s = palmconv_convert_stream(read_file, in, (unsigned long long)size, write_file, out);
    } else {
        return 2;
    }
    fclose(in);
    if (fclose(out) != 0) return 2;
    return report(s);
}

int main(int argc, char **argv)
{
    char line[4096];
    int worst = 0;
    if (argc != 2 || strcmp(argv[1], "batch") != 0) return command(argc, argv);
    while (fgets(line, sizeof line, stdin) != NULL) {
        char *words[5];
        int count = 1;
        char *word = strtok(line, " \r\n");
        int status;
        words[0] = argv[0];
        while (word != NULL && count < 5) {
            words[count++] = word;
            word = strtok(NULL, " \r\n");
        }
        status = command(count, words);
        if (status > worst) worst = status;
        fflush(stdout);
    }
    return worst;
}
