// The writers of one database file, in every process, take turns (file_db.cpp): an
// exclusive flock on a file beside the database, which no forked child keeps.
#pragma once

#include "runtime/klass.hpp"

#include <cstdint>
#include <string>

namespace velmorix::utils::writer_turn {

// One writer's turn, held from a successful take until the object goes.
class WriterTurn {
  public:
    enum Outcome { Taken, TimedOut, Unavailable };

    WriterTurn() = default;
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;
    ~WriterTurn();

    // Waits for the turn on the lock file `lock_path` at most `seconds`, without the GIL.
    // Unavailable when the lock file cannot be made or written (a read-only place). Other
    // failures of the file raise OSError.
    Outcome take(const std::string &lock_path, double seconds);

  private:
    int fd_ = -1;
    uint64_t token_ = 0;
};

} // namespace velmorix::utils::writer_turn
