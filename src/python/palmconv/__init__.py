"""Converts Palm text document databases (.pdb e-books) into the converted database format.

The converter is palmconv's own C library, carried inside this package and called through
ctypes: conversions are byte for byte the program's, refusals carry the program's messages, and
conversions run in several threads at once (the library is called without the GIL).
"""
from __future__ import annotations

import ctypes
import enum
import os
import pathlib
from typing import Optional, Union

__all__ = ["convert", "convert_file", "output_name", "PalmconvError", "Status", "__version__"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_library = ctypes.CDLL(str(pathlib.Path(__file__).with_name("libpalmconv.so.1")))
_library.palmconv_version.restype = ctypes.c_char_p
_library.palmconv_version.argtypes = []
_library.palmconv_message.restype = ctypes.c_char_p
_library.palmconv_message.argtypes = [ctypes.c_int]
_library.palmconv_convert_file.restype = ctypes.c_int
_library.palmconv_convert_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_library.palmconv_output_path.restype = ctypes.c_size_t
_library.palmconv_output_path.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
_library.palmconv_reason.restype = ctypes.c_size_t
_library.palmconv_reason.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
_library.palmconv_convert_memory.restype = ctypes.c_int
_library.palmconv_convert_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                             ctypes.POINTER(ctypes.c_void_p),
                                             ctypes.POINTER(ctypes.c_size_t)]
_library.palmconv_free.restype = None
_library.palmconv_free.argtypes = [ctypes.c_void_p]

__version__: str = _library.palmconv_version().decode("ascii")


class Status(enum.IntEnum):
    """How a conversion ended: the C library's statuses, with the same numbers."""

    OK = 0
    FILE_NOT_FOUND = 1
    INVALID_PDB = 2
    OUTPUT_NOT_FOUND = 3
    OUTPUT_NOT_WRITTEN = 4


class PalmconvError(Exception):
    """A conversion refused or failed: `status` says which, `message` is the program's message
    for it, such as "error: invalid pdb file", and `reason` says why for a person to read (the
    facts the converter found, or the system's words); its text is the message and the reason."""

    def __init__(self, status: Status, reason: str = "") -> None:
        self.status = Status(status)
        self.message = _library.palmconv_message(int(status)).decode("ascii")
        self.reason = reason
        super().__init__(f"{self.message}: {reason}" if reason else self.message)


def _reason() -> str:
    """Why this thread's last conversion was refused."""
    size = _library.palmconv_reason(None, 0)
    buffer = ctypes.create_string_buffer(size + 1)
    _library.palmconv_reason(buffer, size + 1)
    # The words are English; a path in them is in the file system's encoding.
    return os.fsdecode(buffer.value)


def _check(status: int) -> None:
    if status != Status.OK:
        raise PalmconvError(Status(status), _reason())


def convert(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """Converts a whole database held in memory (any bytes-like object) and returns the
    converted database; raises PalmconvError."""
    if not isinstance(data, bytes):
        view = memoryview(data)
        if view.readonly or not view.c_contiguous:
            # Read-only or scattered buffers are copied once; bytes are read where they lie.
            data = view.tobytes()
    if isinstance(data, bytes):
        keep = data
        pointer = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
        size = len(data)
    else:
        view = view.cast("B")
        size = view.nbytes
        keep = (ctypes.c_char * size).from_buffer(view)
        pointer = ctypes.addressof(keep)
    output = ctypes.c_void_p()
    output_size = ctypes.c_size_t()
    status = _library.palmconv_convert_memory(pointer, size, ctypes.byref(output),
                                              ctypes.byref(output_size))
    del keep
    try:
        _check(status)
        return ctypes.string_at(output.value, output_size.value) if output_size.value else b""
    finally:
        _library.palmconv_free(output)


def _path_bytes(path: PathLike) -> bytes:
    return os.fsencode(os.fspath(path))


def _ruled(path: bytes) -> Optional[bytes]:
    length = _library.palmconv_output_path(path, None, 0)
    if length == 0:
        return None
    buffer = ctypes.create_string_buffer(length + 1)
    _library.palmconv_output_path(path, buffer, length + 1)
    return buffer.raw[:length]


def output_name(path: PathLike) -> Optional[str]:
    """The path the program writes for the input `path` (its third-from-last character made
    "h": story.pdb gives story.hdb); None where the rule gives none, where the program says
    "error: output file not found"."""
    ruled = _ruled(_path_bytes(path))
    return None if ruled is None else os.fsdecode(ruled)


def convert_file(input_path: PathLike, output_path: Optional[PathLike] = None) -> str:
    """Converts the file at `input_path` into `output_path`, by default the path rule's output
    beside it, as the program does (in constant memory, an old output replaced whole or left as
    it was); returns the path written; raises PalmconvError."""
    source = _path_bytes(input_path)
    target = None if output_path is None else _path_bytes(output_path)
    if b"\0" in source or (target is not None and b"\0" in target):
        raise ValueError("palmconv: a path holds a NUL character")
    _check(_library.palmconv_convert_file(source, target))
    written = target if target is not None else _ruled(source)
    assert written is not None  # a conversion by the rule has the rule's path
    return os.fsdecode(written)
