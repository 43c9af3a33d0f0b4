/*
 * Gives callers the ten compiled-in schema files and, for any message, a legacy descriptor: the
 * message's index path within its file plus that file's FileDescriptorProto, serialized and
 * gzip-compressed. SchemaFiles resolves the files once in protobuf's generated pool and throws
 * std::logic_error for any that is missing. DescribeLegacy builds the path by walking outward
 * through containing types. It compresses each file at most once, under a mutex, into a cache that
 * only grows, so later calls for messages of the same file reuse that result.
 */
#include "kit/protox/descriptors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "live/live.pb.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "warning/warning.pb.h"

namespace kit::protox {

namespace {

// Each generated table is looked up by the file name it registered in the generated pool.
std::vector<const google::protobuf::FileDescriptor*> LoadSchemaFiles() {
  // Reading the generated tables (not only naming the files) keeps every schema's object file,
  // with the registration it runs at start-up, in a static link.
  const google::protobuf::internal::DescriptorTable* const tables[] = {
      &descriptor_table_api_2fapi_2eproto,         &descriptor_table_driver_2fdriver_2eproto,
      &descriptor_table_core_2fcore_2eproto,       &descriptor_table_spm_2fspm_2eproto,
      &descriptor_table_engine_2fengine_2eproto,   &descriptor_table_dataService_2fds_2eproto,
      &descriptor_table_flow_2fflow_2eproto,       &descriptor_table_live_2flive_2eproto,
      &descriptor_table_report_2freport_2eproto,   &descriptor_table_warning_2fwarning_2eproto,
  };
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const auto* table : tables) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(table->filename);
    if (file == nullptr) {
      // A null lookup means the file never registered, which is treated as a program error, not a
      // runtime one.
      throw std::logic_error(std::string("schema not registered: ") + table->filename);
    }
    files.push_back(file);
  }
  return files;
}

// Compresses through protobuf's GzipOutputStream, which lends buffers via Next; the inner scope
// closes the streams before out is returned, so all output is in it.
std::string Gzip(const std::string& data) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::GzipOutputStream::Options options;
    options.format = google::protobuf::io::GzipOutputStream::GZIP;
    google::protobuf::io::GzipOutputStream gzip(&sink, options);
    void* buffer = nullptr;
    int size = 0;
    std::size_t done = 0;
    while (done < data.size()) {
      if (!gzip.Next(&buffer, &size)) {
        throw std::runtime_error("gzip of a file descriptor failed");
      }
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(size), data.size() - done);
      std::copy_n(data.data() + done, n, static_cast<char*>(buffer));
      // The unused tail of the lent buffer is handed back, e.g. a size of 8192 with 100 bytes left
      // backs up 8092.
      gzip.BackUp(size - static_cast<int>(n));
      done += n;
    }
    // Close writes the gzip trailer; without it the output would be incomplete.
    if (!gzip.Close()) {
      throw std::runtime_error("gzip of a file descriptor failed");
    }
  }
  return out;
}

}  // namespace

std::span<const google::protobuf::FileDescriptor* const> SchemaFiles() {
  // A function-local static: loaded on the first call with thread-safe initialisation; if loading
  // throws, the next call tries again.
  static const std::vector<const google::protobuf::FileDescriptor*> files = LoadSchemaFiles();
  return files;
}

LegacyDescriptor DescribeLegacy(const google::protobuf::Descriptor& message) {
  // One compression per file: entries are never removed, so views into them stay valid.
  static std::mutex mutex;
  static std::map<const google::protobuf::FileDescriptor*, std::string> cache;

  LegacyDescriptor out;
  for (const auto* d = &message; d != nullptr; d = d->containing_type()) {
    // Indexes are inserted at the front, so the path runs outermost first: the third message
    // nested in the second top-level message gives {1, 2}.
    out.path.insert(out.path.begin(), d->index());
  }
  const auto* file = message.file();
  std::lock_guard lock(mutex);
  auto it = cache.find(file);
  if (it == cache.end()) {
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    it = cache.emplace(file, Gzip(proto.SerializeAsString())).first;
  }
  // Taken from the cache entry, which is never erased, so the compressed file stays in the map for
  // the rest of the process.
  out.gzipped_file = it->second;
  return out;
}

}  // namespace kit::protox
