#!/usr/bin/env python3
"""Converts the file named through the C library's palmconv_convert_file, reporting as the
program does: nothing and status 0 on success, else the message on standard output and status 1.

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
status = library.palmconv_convert_file(os.fsencode(sys.argv[1]), None)
if status != 0:
    sys.stdout.buffer.write(library.palmconv_message(status) + b"\r\n")
    sys.exit(1)
