// This file specifies NAME's turn on Linux: the turn file, whose exclusive
// flock the command and every process it starts hold through one inherited
// descriptor, and on which waiting tqlocks mark that they wait. Its place is
// answered here alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqlock {
namespace platform {

// Where NAME's turn file is: /dev/shm/USER/SCOPE/FILE, one folder per user
// (a global name's object belongs to one user too, so its turn does as
// well), FILE the file name of NAME's object as NamedMutex maps it, so that
// names and turn files match one to one.
struct TurnPlace {
    std::string user;   // "tqlock-<uid>"
    std::string scope;  // "local" or "global"
    std::string file;
};
bool turnPlace(const std::u16string &name, TurnPlace &place);
std::string turnPath(const TurnPlace &place);

// Opens NAME's turn file read-only, close-on-exec, never as 0, 1 or 2,
// making it and its folders with the user's modes whatever the umask; -1
// with the reason in words (a folder or file of another user says whose).
int openTurnFile(const std::u16string &name, std::string &reason);

// A waiting tqlock's mark on the turn file: a read lock (an open file
// description's lock, which flock does not meet) on the byte at its process
// id, which the kernel removes when the descriptor closes or the process
// ends. markWaiting sets it, unmarkWaiting removes it.
bool markWaiting(int turn);
void unmarkWaiting(int turn);
// The process ids of the tqlocks that wait for NAME, read without taking
// anything; none when NAME has no turn file of this user.
std::vector<std::uint32_t> waitingFor(const std::u16string &name);

}  // namespace platform
}  // namespace tqlock
