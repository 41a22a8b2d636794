// SPDX-License-Identifier: BSD-3-Clause
#include "plan/Walk.hpp"

#include "Driver.hpp"
#include "plan/Plan.hpp"
#include "platform/FileSystem.hpp"

#include <compressor/ImageCompressor.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

namespace compressor {
namespace {

// Turns an input path into the ordered items of a batch, foresees their result names and thins the
// list out. walk_input checks the paths, then has a Walker append to the caller's vector. A path
// that fails its check or cannot be listed becomes an item holding the exception, and both filters
// leave such items in place.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const Path& dir) {
  struct stat st {};
  // Follows links, so an output given as a link to a folder still matches that folder when the
  // walk meets it.
  if (::stat(dir.str().c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// A directory itself, not a symbolic link to one.
std::optional<Identity> real_directory(const Path& path) {
  struct stat st {};
  if (::lstat(path.str().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

WalkItem failed_item(const Path& path) {
  WalkItem item;
  item.file = path;
  // Only valid inside a catch block: elsewhere this is null, and the item would pass for an
  // ordinary file.
  item.error = std::current_exception();
  return item;
}

struct Walker {
  std::optional<Path> output;
  bool output_is_directory = false;
  bool webp = false;
  std::optional<ImageFormat> format;
  bool recursive = false;
  std::size_t passed_over = 0;
  // Results go to output/<relative path>.
  bool mirror = false;
  // The output directory is not walked into when it lies inside the input.
  std::optional<Identity> output_dir;
  std::vector<WalkItem>& items;

  void directory(const Path& dir, const Path& relative) {
    std::vector<std::string> names;
    try {
      names = list_directory(dir);
    } catch (...) {
      items.push_back(failed_item(dir));
      return;
    }
    for (const std::string& name : names) {
      const Path entry = dir.join(name);
      if (recursive) {
        // A link to a directory is not entered, so links cannot lead the walk round in a loop.
        if (const auto id = real_directory(entry)) {
          // Without a mirrored output, output_dir is empty and differs from any id, so each real
          // subfolder is entered.
          if (id != output_dir) directory(entry, relative.join(name));
          continue;
        }
      }
      if (!is_input_name(entry, format, true)) {
        if (file_kind(entry) == FileKind::regular) ++passed_over;
        continue;
      }
      WalkItem item;
      item.file = entry;
      item.relative = relative.join(name);
      item.output = output;
      item.output_is_directory = output_is_directory;
      item.webp = webp;
      item.listed = true;
      // Files directly in the input keep the plain output; those in a subfolder get the same
      // subfolder under it. mirror is set only when there is an output, so the dereference holds.
      if (mirror && relative != Path(".")) {
        item.output = output->join(relative.str());
        item.mirror = item.output;
      }
      items.push_back(std::move(item));
    }
  }
};

}  // namespace

std::size_t walk_input(const Path& input, std::optional<Path> output, bool webp, std::optional<ImageFormat> format,
                       bool recursive, std::vector<WalkItem>& items, bool create) {
  bool directory = false;
  try {
    check_input(input);
    prepare_output(input, output, webp, format, create);
    directory = is_directory(input);
  } catch (...) {
    items.push_back(failed_item(input));
    return 0;
  }
  const bool output_is_directory = output && output_names_directory(*output);
  if (!directory) {
    WalkItem item;
    item.file = input;
    item.relative = Path(input.name());
    item.output = output;
    item.output_is_directory = output_is_directory;
    item.webp = webp;
    items.push_back(std::move(item));
    return 0;
  }
  Walker walker{.output = output,
                .output_is_directory = output_is_directory,
                .webp = webp,
                .format = format,
                .recursive = recursive,
                .passed_over = 0,
                .mirror = false,
                .output_dir = {},
                .items = items};
  if (recursive && output_is_directory) {
    walker.mirror = true;
    // Taken after prepare_output, which may have just created the folder. If it does not exist,
    // the identity is empty and no subfolder is skipped.
    walker.output_dir = identity(*output);
  }
  walker.directory(input, Path("."));
  return walker.passed_over;
}

std::vector<Path> fixed_targets(const WalkItem& item, const CompressOptions& options) {
  if (item.error || !options.force || !item.output) return {};
  // A format chosen per image names its result only once it is made.
  if (options.format == ImageFormat::automatic) return {};
  // The result's name when force and an output fix it before the run.
  const Path result = item.output_is_directory ? item.output->join(named_for(item.file, options.format).name())
                                               : *item.output;
  std::vector<Path> targets = {result};
  // A result out/a.png adds out/a.webp, so both names can be claimed.
  if (item.webp) targets.push_back(result.parent().join(result.stem() + ".webp"));
  return targets;
}

// 64-bit FNV-1a over the bytes of the key, so separate runs agree on the part, which std::hash
// does not promise. Parts count from 1: with a count of 4, a remainder of 3 gives part 4. A count
// of 0 is taken as 1.
unsigned shard_of(std::string_view key, unsigned count) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : key) {
    // Without the cast, a byte such as 0xe9 would be sign-extended where char is signed and give
    // another part there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return static_cast<unsigned>(hash % std::max(count, 1u)) + 1;
}

void keep_shard(std::vector<WalkItem>& items, Shard shard) {
  std::erase_if(items, [&](const WalkItem& item) {
    // Without the suffix: files whose results may share a name (a.png and
    // a.jpg both made into a.webp) fall in one part, which settles which
    // one gets it as one run does.
    const Path key = item.relative.parent().join(item.relative.stem());
    return !item.error && shard_of(key.str(), shard.count) != shard.index;
  });
}

// The source must still be in the list to be found, so this belongs before keep_shard, which can
// put photo and photo-480 in different parts.
std::size_t drop_variant_names(std::vector<WalkItem>& items, std::string_view names) {
  std::set<std::string> stems;
  for (const WalkItem& item : items) {
    // Gathered in full before anything is erased, so the source may come before or after its
    // variants.
    if (!item.error) stems.insert(item.file.parent().join(item.file.stem()).str());
  }
  const auto is_variant = [&](const WalkItem& item) {
    // A file the user named directly is kept, even when its name looks like a variant.
    if (item.error || !item.listed) return false;
    const Path folder = item.file.parent();
    return is_variant_name(item.file.name(), names, [&](std::string_view stem) {
      // The folder is part of the lookup, so a photo.png elsewhere does not make photo-480.jpg a
      // variant here.
      return stems.contains(folder.join(std::string(stem)).str());
    });
  };
  return static_cast<std::size_t>(std::erase_if(items, is_variant));
}

}  // namespace compressor
