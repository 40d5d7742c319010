/*
 * Implements the part of the store that is the same for all record types: finding and parsing the
 * file, saving the raw tree, dotted-key writes and the change watch. Load returns its result
 * without touching the stored state, so the caller can decode first and commit afterwards. Save
 * turns the tree into text under mu_ and writes it to disk after letting go. A file change arrives
 * on the watcher's thread in reloadAndNotify, which reloads through the virtual ReloadChanged and
 * then runs the callback.
 */
#include "corelib/config/loader.h"

#include "corelib/config/codec.h"
#include "corelib/config/files.h"
#include "corelib/config/watcher.h"

namespace corelib::config {

std::string_view FileTypeString(FileType t) {
  switch (t) {
    case FileTypeYAML: return "yaml";
    case FileTypeJSON: return "json";
    case FileTypeTOML: return "toml";
  }
  return "";
}

Result<std::string> Marshal(FileType t, const Value& map) {
  switch (t) {
    case FileTypeYAML: return EmitYAML(map);
    case FileTypeJSON: return EmitJSON(map);
    case FileTypeTOML: return EmitTOML(map);
  }
  return Fail(ErrConfigFileTypeNotSupported);
}

Result<Value> Unmarshal(FileType t, std::string_view text) {
  switch (t) {
    case FileTypeYAML: return ParseYAML(text);
    case FileTypeJSON: return ParseJSON(text);
    case FileTypeTOML: return ParseTOML(text);
  }
  return Fail(ErrConfigFileTypeNotSupported);
}

Result<void> setDeepValue(Map& root, std::string_view key, Value v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // With no dot left, npos as the length takes the rest of the key: "a.b" gives "a" and "b", and
    // an empty key gives one empty part.
    parts.push_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Check the whole way first so that a failure leaves the tree unchanged.
  const Map* probe = &root;
  for (size_t i = 0; i + 1 < parts.size() && probe != nullptr; ++i) {
    const Value* next = probe->Find(parts[i]);
    // From a missing part down, the second pass creates fresh maps, so nothing further can block
    // the way.
    if (next == nullptr) break;
    if (!next->IsMap()) {
      return Fail(Errorf("cannot traverse key '{}': value is not a map", parts[i]));
    }
    probe = &next->AsMap();
  }
  Map* m = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* next = m->Find(parts[i]);
    if (next == nullptr) {
      m->Set(parts[i], Value::NewMap());
      next = m->Find(parts[i]);
    }
    m = &next->AsMap();
  }
  m->Set(parts.back(), std::move(v));
  return Ok();
}

LoaderBase::LoaderBase(std::string name, FileType type, std::vector<std::string> paths)
    : configName_(std::move(name)), configType_(type), configPath_(std::move(paths)) {}

// Loader's destructor has already stopped the watch, as ReloadChanged needs the derived object;
// this call then finds no watcher and does nothing.
LoaderBase::~LoaderBase() { StopWatching(); }

void LoaderBase::StopWatching() {
  std::unique_ptr<FileWatcher> w;
  {
    std::lock_guard lock(watcherMu_);
    w = std::move(watcher_);
  }
  w.reset();  // joins outside the lock
}

Result<LoaderBase::Loaded> LoaderBase::Load() const {
  Loaded out;
  std::string content;
  for (size_t i = 0; i < configPath_.size(); ++i) {
    auto r = ReadWholeFile(JoinPath(configPath_[i], configName_));
    // Any read error, not just a missing file, moves the search to the next folder. The first file
    // that can be read ends it, even if it then fails to parse.
    if (r.has_value()) {
      content = std::move(*r);
      out.index = static_cast<int>(i);
      break;
    }
  }
  if (out.index < 0) return Fail(ErrConfigFileNotFound);
  auto tree = Unmarshal(configType_, content);
  if (!tree.has_value()) {
    if (Is(tree.error(), ErrConfigFileTypeNotSupported)) return Fail(tree.error());
    return Fail(Join2(ErrConfigFileFormatInvalid, tree.error()));
  }
  out.raw = std::move(*tree);
  return out;
}

std::string LoaderBase::GetConfigPathUsed() const {
  std::shared_lock lock(mu_);
  return configPath_[static_cast<size_t>(configPathUsed_)];
}

Result<void> LoaderBase::Save() {
  // Held across both snapshot and write, so an older snapshot cannot overwrite a newer one; mu_ is
  // released before the disk work, so readers do not wait for it.
  std::lock_guard save_lock(saveMu_);
  std::string path;
  std::string bytes;
  {
    std::shared_lock lock(mu_);
    path = JoinPath(configPath_[static_cast<size_t>(configPathUsed_)], configName_);
    auto text = Marshal(configType_, rawMap_);
    if (!text.has_value()) {
      if (Is(text.error(), ErrConfigFileTypeNotSupported)) return Fail(text.error());
      return Fail(Wrap(text.error(), "failed to marshal config"));
    }
    bytes = std::move(*text);
  }
  if (auto r = AtomicWriteFile(path, bytes); !r.has_value()) {
    return Fail(Wrapf(r.error(), "failed to write config file to {}", path));
  }
  return Ok();
}

void LoaderBase::OnConfigChange(std::function<void(const Event&)> callback) {
  std::lock_guard lock(callbackMu_);
  onConfigChange_ = std::move(callback);
}

Result<void> LoaderBase::WatchConfig() {
  std::string dir;
  {
    std::shared_lock lock(mu_);
    dir = configPath_[static_cast<size_t>(configPathUsed_)];
  }
  auto file = AbsPath(JoinPath(dir, configName_));
  if (!file.has_value()) return Fail(file.error());
  // A second call replaces the first watch.
  StopWatching();
  // The watch stays on the folder in use now: a later Update that switches folders does not move
  // it.
  auto w = FileWatcher::Start(*file, [this, name = *file] { reloadAndNotify(name); });
  if (!w.has_value()) return Fail(w.error());
  std::lock_guard lock(watcherMu_);
  watcher_ = std::move(*w);
  return Ok();
}

void LoaderBase::reloadAndNotify(const std::string& file) {
  if (!ReloadChanged()) return;
  std::function<void(const Event&)> cb;
  {
    std::lock_guard lock(callbackMu_);
    // Copied so that the callback runs without callbackMu_ held and may itself call
    // OnConfigChange.
    cb = onConfigChange_;
  }
  if (cb) cb(Event{file, Op::Write});
}

}  // namespace corelib::config
