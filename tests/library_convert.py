#!/usr/bin/env python3
"""Converts the file named through the C library's palmconv_convert_file, reporting as the
program does: nothing and status 0 on success, else the message on standard output, the reason
on standard error as "palmconv: PATH: REASON", and status 1.

PALMCONV_LIBRARY names the shared library (libpalmconv.so.1).
"""
import ctypes
import os
import sys

library = ctypes.CDLL(os.environ["PALMCONV_LIBRARY"])
library.palmconv_convert_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
library.palmconv_convert_file.restype = ctypes.c_int
library.palmconv_message.argtypes = [ctypes.c_int]
library.palmconv_message.restype = ctypes.c_char_p
library.palmconv_reason.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
library.palmconv_reason.restype = ctypes.c_size_t
status = library.palmconv_convert_file(os.fsencode(sys.argv[1]), None)
if status != 0:
    reason = ctypes.create_string_buffer(library.palmconv_reason(None, 0) + 1)
    library.palmconv_reason(reason, len(reason))
    sys.stdout.buffer.write(library.palmconv_message(status) + b"\r\n")
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(b"palmconv: " + os.fsencode(sys.argv[1]) + b": " + reason.value + b"\n")
    sys.exit(1)
