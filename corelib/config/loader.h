// A configuration store for one file and one record type: finds the file on
// a list of folders, parses it into a raw tree, fills in the record's
// declared defaults and decodes the record. It hands out copies of the
// record, changes single values by dotted key, writes the whole raw tree back
// (keys the record does not know survive), reloads on request and can watch
// the file.
//
//   auto loader = corelib::config::Init<ClientConfig>("client.conf",
//       corelib::config::FileTypeYAML, {"/etc/kelm/client", "./config/"});
//   if (!loader.has_value()) ...;
//   ClientConfig c = (*loader)->Get();
//   (*loader)->Set("history", c.History);
//   (*loader)->Save();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/config/errors.h"
#include "corelib/config/record.h"
#include "corelib/config/value.h"

namespace corelib::config {

enum FileType : int { FileTypeYAML = 0, FileTypeJSON = 1, FileTypeTOML = 2 };

// "yaml", "json", "toml", or the empty text for any other value.
std::string_view FileTypeString(FileType t);

// The text of a tree in the given format.
Result<std::string> Marshal(FileType t, const Value& map);
// A file's text in the given format as a tree.
Result<Value> Unmarshal(FileType t, std::string_view text);

// The dotted-key write: "a.b.c" stores v under c, creating a and b as maps
// where they are missing. Fails, changing nothing, when a part on the way
// holds something that is not a map.
Result<void> setDeepValue(Map& root, std::string_view key, Value v);

enum class Op { Create, Write, Remove, Rename, Chmod };

// What the change callback is told: the file's absolute path and the
// operation (always Write for a reload).
struct Event {
  std::string Name;
  Op Operation = Op::Write;
};

class FileWatcher;

// The part of the store that does not depend on the record type.
class LoaderBase {
 public:
  LoaderBase(const LoaderBase&) = delete;
  LoaderBase& operator=(const LoaderBase&) = delete;

  // The folder whose file was read.
  std::string GetConfigPathUsed() const;

  // Writes the whole raw tree to the file that was read (never searching).
  // The file is replaced atomically; saves run one at a time, so the last
  // one to finish wrote the newest tree.
  Result<void> Save();

  // Starts watching the file; returns once the watch is set up or failed.
  // On a change whose reload gives a different record, the callback runs on
  // the watcher's thread. The watch ends when the file is found missing after
  // a change, on a notifier failure, or when the loader is destroyed.
  Result<void> WatchConfig();

  // Stores the change callback, replacing an earlier one. The callback may
  // use the loader (Get, Set, Save) but must not destroy it or call
  // WatchConfig: both wait for the watcher's thread, which is running it.
  void OnConfigChange(std::function<void(const Event&)> callback);

 protected:
  LoaderBase(std::string name, FileType type, std::vector<std::string> paths);
  virtual ~LoaderBase();

  struct Loaded {
    Value raw;
    int index = -1;
  };
  // The search and parse steps shared by Init and Update.
  Result<Loaded> Load() const;
  // Update, telling whether the record changed.
  virtual bool ReloadChanged() = 0;
  // Ends the watch and joins its thread; the record type's destructor calls
  // it before the record goes away.
  void StopWatching();

  const std::string configName_;
  const FileType configType_;
  const std::vector<std::string> configPath_;
  int configPathUsed_ = -1;
  Value rawMap_ = Value::NewMap();
  mutable std::shared_mutex mu_;  // guards rawMap_, the model and configPathUsed_

 private:
  void reloadAndNotify(const std::string& file);

  std::mutex saveMu_;  // orders whole saves
  std::mutex callbackMu_;
  std::function<void(const Event&)> onConfigChange_;
  std::mutex watcherMu_;
  std::unique_ptr<FileWatcher> watcher_;
};

template <Record T>
class Loader final : public LoaderBase {
 public:
  // Finds, parses and decodes the file; no loader on any failure.
  static Result<std::unique_ptr<Loader>> Init(std::string name, FileType type,
                                              std::vector<std::string> paths) {
    if (name.empty()) return Fail(ErrConfigFileNameEmpty);
    if (paths.empty()) return Fail(ErrConfigFilePathEmpty);
    std::unique_ptr<Loader> l(new Loader(std::move(name), type, std::move(paths)));
    auto loaded = l->Load();
    if (!loaded.has_value()) return Fail(loaded.error());
    if (auto r = Decode(loaded->raw, &l->model_); !r.has_value()) return Fail(r.error());
    l->rawMap_ = std::move(loaded->raw);
    l->configPathUsed_ = loaded->index;
    return l;
  }

  ~Loader() override { StopWatching(); }

  // A copy of the current record.
  T Get() const {
    std::shared_lock lock(mu_);
    return model_;
  }

  // Stores value under the dotted key (creating sections on the way) and
  // decodes the record anew from the whole tree. Records and lists of
  // records are stored with their own keys, in declaration order. When the
  // new tree does not decode, tree and record both stay as they were.
  template <typename V>
  Result<void> Set(std::string_view key, const V& value) {
    Value v = ToValue(value);
    std::unique_lock lock(mu_);
    Value next = rawMap_.IsMap() ? rawMap_.DeepCopy() : Value::NewMap();
    if (auto r = setDeepValue(next.AsMap(), key, std::move(v)); !r.has_value()) return r;
    T model{};
    if (auto r = Decode(next, &model); !r.has_value()) {
      return Fail(Wrap(r.error(), "failed to sync model after set"));
    }
    rawMap_ = std::move(next);
    model_ = std::move(model);
    return Ok();
  }

  // Reads and decodes the file anew (searching from the first folder) and
  // takes the result; on failure nothing changes.
  Result<void> Update() {
    auto loaded = Load();
    if (!loaded.has_value()) return Fail(loaded.error());
    T model{};
    if (auto r = Decode(loaded->raw, &model); !r.has_value()) return r;
    std::unique_lock lock(mu_);
    rawMap_ = std::move(loaded->raw);
    model_ = std::move(model);
    configPathUsed_ = loaded->index;
    return Ok();
  }

 private:
  using LoaderBase::LoaderBase;

  bool ReloadChanged() override {
    T before = Get();
    if (!Update().has_value()) return false;
    T after = Get();
    return !detail::DeepEqual(before, after);
  }

  T model_{};
};

template <Record T>
Result<std::unique_ptr<Loader<T>>> Init(std::string name, FileType type,
                                        std::vector<std::string> paths) {
  return Loader<T>::Init(std::move(name), type, std::move(paths));
}

}  // namespace corelib::config
