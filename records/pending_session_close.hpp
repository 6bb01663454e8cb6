#pragma once
// A session close that the database did not take at the end of a run, kept in
// a small file of the working folder until a later run of the robot writes it
// to the row (while that row is still "running"); a run that resumes that
// session drops it instead.
#include <filesystem>
#include <vector>

#include "records/session_manager_db.hpp"

namespace tarvelo {

inline constexpr const char* kPendingSessionCloseFile = ".session_close_pending";

struct PendingSessionClose {
  long long robot_id = 0;
  long long session_id = 0;
  SessionClose close;
};

// The closes kept in `file`; none when it is missing or cannot be read.
std::vector<PendingSessionClose> read_pending_closes(const std::filesystem::path& file);
// Keeps `close`, in place of an earlier one of the same session and robot.
// Throws when the file cannot be written.
void keep_pending_close(const std::filesystem::path& file, const PendingSessionClose& close);
// Drops the close of that session and robot; the file goes with its last close.
// Throws when the file cannot be written.
void drop_pending_close(const std::filesystem::path& file, long long robot_id, long long session_id);

}  // namespace tarvelo
