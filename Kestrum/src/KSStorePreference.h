// This file declares the store named in the user's preferences, the second
// way to name a store beside $KESTRUM_STORE.
#pragma once

#include <string>

namespace kestrum {

// The text under the key "Store" in the user's preference domain "Kestrum"
// (Ulvakit's preferences), read at the process's first question and kept
// for its life; empty when there is none, it is not a text, or it is not an
// absolute path (a relative one would name a different file in every
// program's working folder).
const std::string &preferredStore();

}  // namespace kestrum
