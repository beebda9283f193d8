#pragma once
// Names the cloud editing service hands the legacy window, made fit to be file and folder names: a task's name
// names its download folder and a video URL's last path segment names the file. Both come from outside, so
// neither may lead out of "云端视频" or the task's folder.
#include <string>

namespace qv::legacy {

// The task name with backslash, "/", "*", "?", double quote, "|", ":", "<" and ">" replaced by "_" (as the list
// shows it), and control characters too; an empty name or one of dots only ("." and "..") becomes as many "_".
std::string cloud_task_folder_name(const std::string& task_name);
// The text after the last "/" of the URL's path (query and fragment cut off), with backslashes and control
// characters replaced by "_"; a segment that is empty or dots only gives a name made from the URL's digest.
std::string cloud_video_file_name(const std::string& url);

}  // namespace qv::legacy
