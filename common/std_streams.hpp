// The standard streams of a program started with some of them closed (`prog >&-`).
#pragma once

namespace std_streams {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed: for reading on 0, for
// writing on 1 and 2. Without this the first file the program opens takes the lowest free
// descriptor, and whatever the program prints would go into that file. Call it first thing in
// main, before anything opens a file. A descriptor for which /dev/null cannot be opened stays
// closed.
void open_closed_on_dev_null();

}  // namespace std_streams
