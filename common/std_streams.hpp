// The standard streams of a program started with some of them closed (`prog >&-`).
#pragma once

namespace std_streams {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed: for reading on 0, for
// writing on 1 and 2. Without this the first file the program opens takes the lowest free
// descriptor, and whatever the program prints would go into that file. Call it first thing in
// main, before anything opens a file. A descriptor for which /dev/null cannot be opened stays
// closed.
void open_closed_on_dev_null();

// Whether descriptor `fd` (0, 1 or 2) was closed when open_closed_on_dev_null() found it, and
// holds /dev/null only since: a program that reads or writes its data there (voxmill's "-")
// must fail as on a closed descriptor, not read nothing or throw its output away.
bool was_closed(int fd);

}  // namespace std_streams
