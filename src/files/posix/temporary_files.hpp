// New outputs made ahead: an unnamed file in the output's folder, made before the program gives
// up the right to make and open files there.
#pragma once

namespace palmconv::platform {

// Makes, in `folder`, the unnamed file the next new output there will be written to; false where
// the file system makes none (a named file is made when it is needed).
bool prepare_unnamed_file(int folder);

}  // namespace palmconv::platform
