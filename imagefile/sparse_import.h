#pragma once
// The one way into the sparse library's import. The library reads through a buffer of its own
// that it makes on first use without a lock: two imports at once (two positions, or two virtual
// phones in one process) race on it and one buffer is lost.

struct sparse_file;

namespace imagefile {

// sparse_file_import(fd, false, false), one call at a time in the process.
sparse_file* ImportSparse(int fd);

// sparse_file_import_auto(fd, false, false): a sparse file as it is, any other file as raw data.
sparse_file* ImportSparseOrRaw(int fd);

}  // namespace imagefile
