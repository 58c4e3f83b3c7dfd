// Replaced by the mutex sources.
