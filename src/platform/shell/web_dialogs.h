// The web shell's file dialogs, answered by the browser page: a save dialog
// hands out a path in the dialog folder whose file the page downloads once a
// call has written it; an open dialog waits for the page to upload the chosen
// file(s) into that folder; a folder dialog waits for a path the page typed,
// accepted only when the folder exists.
//
//   event shell:dialog  {"id", "kind": "open"|"open-multiple"|"folder", "title", "filters": [{"name","pattern"}]}
//   POST /dialog         {"id", "cancel": true} | {"id", "path": "/folder"}
//   POST /dialog/upload  ?id=<id>&name=<file name>&last=1 with the file's bytes as the body
//   GET  /download/<id>  the written file, once, as an attachment
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/http/server.h"
#include "platform/shell/shell.h"

namespace deck::platform::shell::internal {

class WebDialogs {
 public:
  struct Hooks {
    // Whether a page listens to the event stream; without one no dialog can be answered.
    std::function<bool()> page_connected;
    // Sends the "shell:dialog" event to the page.
    std::function<void(const Json& request)> announce;
  };

  // dir: the folder of uploads and downloads (made 0700, emptied now and at
  // the end); a fresh temporary folder when empty.
  WebDialogs(std::string dir, Hooks hooks);
  ~WebDialogs();
  WebDialogs(const WebDialogs&) = delete;
  WebDialogs& operator=(const WebDialogs&) = delete;

  // An empty path (or list) is a cancelled dialog; ErrNoWindow without a page.
  Result<std::string> Save(const SaveDialogOptions& options);
  Result<std::vector<std::string>> Open(std::string_view kind, const OpenDialogOptions& options);

  // The saves whose file now exists, as [{"url", "name"}], each reported once.
  Json TakeReady();
  // Every waiting dialog ends as cancelled; later ones answer ErrNoWindow.
  void Close();

  void ServeAnswer(http::Request& req, http::ResponseWriter& w);
  void ServeUpload(http::Request& req, http::ResponseWriter& w);
  void ServeDownload(http::Request& req, http::ResponseWriter& w);

  const std::string& Dir() const { return dir_; }

 private:
  struct Waiting {
    std::string kind;
    bool answered = false;
    std::vector<std::string> paths;
    std::string upload_dir;  // where this dialog's uploads go, made on the first one
  };
  struct Saved {
    std::string path;
    std::string name;
    std::chrono::steady_clock::time_point expires;
  };

  Result<std::string> NewFolder(std::string_view prefix);
  std::shared_ptr<Waiting> Find(const std::string& id);
  void Answer(const std::shared_ptr<Waiting>& waiting, std::vector<std::string> paths);
  void DropExpiredLocked();

  std::string dir_;
  Hooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Waiting>> waiting_;
  std::map<std::string, Saved> saves_;      // handed out, file not written yet
  std::map<std::string, Saved> downloads_;  // written, not fetched yet
};

// A file name from the page reduced to one safe path element ("upload" when nothing is left).
std::string SafeFileName(std::string_view name);

}  // namespace deck::platform::shell::internal
