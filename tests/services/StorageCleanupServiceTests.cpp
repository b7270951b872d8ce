// written by the storage tests work
