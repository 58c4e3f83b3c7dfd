// This file specifies what tqlog's portable part needs from the platform: its
// command line and output, byte streams from files (compressed ones where the
// build can read them), standard input and a command's output, and the
// places the log goes on this machine when no file is named.
//
// Each platform file implements every function below and holds the program's
// entry point (main, or wmain on Windows), which passes the arguments after
// the program's name as UTF-8 to tqlog::run(). Paths are UTF-8 throughout.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tqlog {

// ------------------------------------------------------------ portable part

// The whole program; returns tqlog's exit status.
int run(std::vector<std::string> arguments);

// ------------------------------------------------------------ platform part

// A source of bytes, read front to back once.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to size bytes into buffer: the count, 0 at the end, -1 on an error
    // (then error() says what went wrong).
    virtual long read(char *buffer, std::size_t size) = 0;
    virtual std::string error() const = 0;
    // A file, whose short read means its end (not a pipe that may have more).
    virtual bool regular() const { return false; }
    // A file's size when it was opened, -1 when not known (a pipe, a
    // compressed file): a short read that brings the bytes read to it is the
    // end, without another read to say so.
    virtual long long size() const { return -1; }
};

namespace platform {

// Opens path for reading; a name ending in ".gz" is decompressed as it is
// read, through a buffer of about bufferBytes. Null, with error in words,
// when that cannot be done. Called on several threads at once, each stream
// then read on one thread at a time.
std::unique_ptr<ByteStream> openFile(const std::string &path, std::string &error, std::size_t bufferBytes);

// The paths of the entries of the folder that holds file (file's own folder
// part joined to each name, "." and ".." left out), to find a log's rotated
// parts beside it; empty when the folder cannot be read.
std::vector<std::string> siblings(const std::string &file);
std::unique_ptr<ByteStream> standardInput();

// The processors this process may run on (at least 1).
unsigned usableCores();

// Gives the calling thread a table of descriptors of its own, a copy of the
// process's: what it opens then is closed on it, and cannot be handed to
// another thread. False where that cannot be done; it then shares the
// process's table as before.
bool keepDescriptorsToThisThread();

// Writes bytes to standard output (toError false) or standard error.
void write(bool toError, const char *bytes, std::size_t count);

// Where the log goes on this machine, as tqlog reads it without FILE
// arguments: the files to read, in order, and the command whose output to
// read after them (empty: none). why says in words what was chosen, or why
// nothing was found.
struct DefaultLog {
    std::vector<std::string> files;
    std::vector<std::string> command;
    std::string why;
};
DefaultLog defaultLog();

// Starts command (no shell; the first word is looked up on the path) and
// returns its standard output; null, with error in words, when it cannot start.
std::unique_ptr<ByteStream> commandOutput(const std::vector<std::string> &command, std::string &error);

// Opens a new or emptied file at path for writing bytes; null, with error in
// words, when that fails.
std::FILE *createFile(const std::string &path, std::string &error);

}  // namespace platform
}  // namespace tqlog
