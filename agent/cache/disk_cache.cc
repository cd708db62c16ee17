#include "agent/cache/disk_cache.h"

#include <ctime>

#include "common/base/log.h"
#include "common/platform/files.h"

namespace kestrovan {

std::unique_ptr<DiskCache> NewDiskCache(const std::string& path) {
  return std::make_unique<DiskCache>(path);
}

Expected<std::vector<MetricSubmission>> DiskCache::load() {
  auto contents = ReadFile(path_);
  if (!contents.ok()) {
    if (contents.error().kind() == ErrorKind::kNotFound) return std::vector<MetricSubmission>();
    return contents.error();
  }
  std::vector<MetricSubmission> list;
  Status st = DecodeSubmissions(*contents, &list);
  if (!st.ok()) return Error(ErrorKind::kInvalid, st.error().message());
  return list;
}

Status DiskCache::save(const std::vector<MetricSubmission>& list) {
  return WriteFileAtomic(path_, EncodeSubmissions(list), 0600);
}

Status DiskCache::Add(const MetricSubmission& submission) {
  MutexLock lock(&mu_);
  auto loaded = load();
  std::vector<MetricSubmission> list;
  if (loaded.ok()) {
    list = std::move(loaded).value();
  } else if (loaded.error().kind() == ErrorKind::kInvalid) {
    std::string aside = path_ + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr)));
    for (int i = 1; Stat(aside).ok(); i++) {
      aside = path_ + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr))) + "-" +
              std::to_string(i);
    }
    Status moved = RenameFile(path_, aside);
    if (!moved.ok()) return moved.error().Wrap("cannot keep damaged result cache aside");
    Log("Result cache file " + path_ + " was damaged (" + loaded.error().message() +
        "); kept it as " + aside + " and started a new queue");
  } else {
    return loaded.error();
  }
  list.push_back(submission);
  return save(list);
}

Expected<std::vector<MetricSubmission>> DiskCache::PopAll() {
  MutexLock lock(&mu_);
  return load();
}

Status DiskCache::RemoveOldest(int64_t n) {
  MutexLock lock(&mu_);
  auto loaded = load();
  if (!loaded.ok()) return loaded.error();
  auto& list = *loaded;
  if (n < 0) n = 0;
  if (static_cast<int64_t>(list.size()) > n) {
    list.erase(list.begin(), list.begin() + n);
    return save(list);
  }
  return RemoveFile(path_);
}

}  // namespace kestrovan
