// SPDX-License-Identifier: BSD-3-Clause
// imgslim: parse the command line, compress, report.

#include "About.hpp"
#include "Goals.hpp"
#include "PixelSize.hpp"
#include "Progress.hpp"
#include "QualityInteger.hpp"
#include "StopAwareIo.hpp"
#include "Stream.hpp"
#include "Usage.hpp"

#include <compressor/Interrupt.hpp>

#include <CLI/CLI.hpp>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Turns the command line into one run of the compressor and its outcome into an exit status.
// Parsing fills a plain record of options, mostly raw text; a second pass converts that text and
// refuses combinations that do not go together, with status 2. What remains takes one of three
// paths: merging manifests, a single image through standard input or output, or a batch over files
// and folders. The batch answers through callbacks, which share the progress line, the score list
// and the report file in main. Failures of the work itself are caught, sorted by type and printed
// as a kind and a message.
constexpr const char* kDescription =
    "Compress images via command line.\n"
    "\n"
    "fp: An image file path or directory path. (text)\n"
    "\n"
    "force: Whether to overwrite if a file with the same name exists, defaults to False. (a flag)\n"
    "\n"
    "quality: Compression quality. 80-90, or 90, default is 80. (an integer, or two integers joined by \"-\")\n"
    "\n"
    "output: Output path or output directory. (text)\n"
    "\n"
    "webp: Convert images to WebP format, default is False. (a flag)";

// Usage errors take the conventional status of command-line parsers.
constexpr int kUsageStatus = 2;

// Most values that need converting stay as optional text, so that main can tell an option that was
// not given from one given its default value, and can report a bad one in its own words. The
// exceptions are the number of jobs, which CLI11 converts, and the resize box, which the callbacks
// of add_pixel_size fill during parsing.
struct Options {
  std::vector<std::string> paths;
  bool force = false;
  // Kept as text because it may be a single value or a range such as "80-90". The default is
  // always present, so whether the user gave a quality has to be asked of the option's count, not
  // of this field.
  std::string quality = "80";
  std::optional<std::string> output;
  bool webp = false;
  // 0 stands for one worker per CPU. The range check on --jobs starts at 1, so 0 comes only from
  // leaving the option out.
  unsigned jobs = 0;
  std::optional<std::string> files_from;
  bool null_separated = false;
  bool keep_going = false;
  bool recursive = false;
  bool verbose = false;
  bool keep_metadata = false;
  bool preserve = false;
  std::optional<std::string> target;
  std::optional<std::string> max_size;
  std::optional<std::string> report;
  std::optional<std::string> memory;
  // A bound of 0 means unset, so a box nobody touched is empty and results keep their size.
  compressor::ResizeBox resize;
  std::optional<std::string> format;
  std::optional<std::string> formats;
  bool lossless = false;
  std::optional<std::string> shard;
  std::optional<std::string> widths;
  std::optional<std::string> name_template;
  std::optional<std::string> manifest;
  std::optional<std::string> review;
  std::optional<std::string> merge_manifests;
  std::optional<std::string> jpeg_encoder;
  std::optional<std::string> effort;
};

// --widths: sizes in pixels joined by commas.
std::vector<std::uint32_t> parse_widths(const std::string& text) {
  // Widths keep the order and the repeats of the text: "640,320,640" gives three entries. Dropping
  // repeats and capping at the image's own width are left to the library, which knows the image.
  std::vector<std::uint32_t> widths;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    // Without a further comma the item runs to the end of the text. An empty item, as between the
    // commas of "320,,640", is not passed over here but handed to parse_pixel_size like the
    // others.
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const std::optional<std::uint32_t> width = imgslim::parse_pixel_size(item);
    if (!width) {
      throw imgslim::GoalRejected("--widths: \"" + item + "\" is not a size in pixels (1 to " +
                                  std::to_string(imgslim::kMaxPixelSize) + ")");
    }
    widths.push_back(*width);
    // The test comes after the item is stored, so the last width, which has no comma behind it, is
    // kept.
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return widths;
}

// Ends with std::endl, so each message is flushed as it is written. Callers clear the progress
// line first while one may be showing.
void report(std::string_view kind, std::string_view message) {
  std::cerr << kind << ": " << message << std::endl;
}

// The line a failure is reported with: its kind and its message.
std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  // Rethrowing is the way to get at the type behind an exception_ptr. The order of the handlers
  // matters: the library's errors, std::system_error and std::bad_alloc all derive from
  // std::exception, so its handler has to follow theirs or it would take them all and the kind
  // would be lost.
  try {
    std::rethrow_exception(error);
  } catch (const compressor::CompressError& e) {
    return {std::string(e.kind_name()), e.what()};
  } catch (const compressor::ImageError& e) {
    return {"ImageError", e.what()};
  } catch (const compressor::ToolError& e) {
    return {"ToolError", e.what()};
  } catch (const std::system_error& e) {
    return {"SystemError", e.what()};
  } catch (const std::bad_alloc&) {
    return {"MemoryError", "out of memory"};
  } catch (const std::exception& e) {
    return {"Error", e.what()};
  } catch (...) {
    return {"Error", "unknown failure"};
  }
}

// The paths of --files-from: one a line, or NUL-separated; empty ones are
// passed over (a list usually ends with its separator).
std::vector<std::string> read_path_list(const std::string& file, bool null_separated) {
  const std::string text = imgslim::read_whole_file(file);
  const char separator = null_separated ? '\0' : '\n';
  std::vector<std::string> paths;
  std::size_t pos = 0;
  // The comparison includes the end of the text, where the last search finds nothing and the step
  // below moves past it, ending the loop. For "a\n\nb" (4 characters) the start goes 0, 2, 3, 5:
  // "a" is stored, the empty line at 2 is not, "b" runs to the end, and 5 stops the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(separator, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) paths.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return paths;
}

// An output written with a trailing slash names a folder, whatever its name
// (paths lose the slash once made, so it is read here).
bool names_a_folder(const std::optional<std::string>& output) { return output && output->ends_with('/'); }

// An output that names a file, not a directory (one with a suffix that is
// not an existing directory).
bool names_an_output_file(const std::optional<std::string>& output) {
  // Needs the trailing slash looked at first: for "out.d/" the path made from the text has lost
  // its slash and would look like a file with a suffix.
  return output && !output->empty() && !names_a_folder(output) &&
         !compressor::output_names_directory(compressor::Path(*output));
}

// --width, --height, --long-edge: parsed as they are read, so a bad value is
// a usage error naming its option.
void add_pixel_size(CLI::App& app, const std::string& name, std::uint32_t& target, const std::string& help) {
  // The callback runs later, during parsing, so it holds the name by value, and the target it
  // refers to must still be alive then. The target is written only once the text has been
  // accepted.
  app.add_option_function<std::string>(
         name,
         [&target, name](const std::string& text) {
           const std::optional<std::uint32_t> value = imgslim::parse_pixel_size(text);
           if (!value) {
             // ValidationError is a CLI::ParseError, so it leaves app.parse and ends in the same
             // handler as the other parsing failures, with status 2.
             throw CLI::ValidationError(name, "\"" + text + "\" is not a size in pixels (1 to " +
                                                  std::to_string(imgslim::kMaxPixelSize) + ")");
           }
           target = *value;
         },
         help)
      ->type_name("PIXELS");
}

// Returns the status as well as printing, so that a check in main can refuse and leave in one
// statement.
int usage_error(const std::string& message) {
  std::cerr << "imgslim: error: " << message << "\nRun with --help for more information." << std::endl;
  return kUsageStatus;
}

// The bytes call's name for a format.
std::string bytes_format_name(compressor::ImageFormat format) {
  switch (format) {
    case compressor::ImageFormat::jpeg: return "JPEG";
    case compressor::ImageFormat::png: return "PNG";
    case compressor::ImageFormat::webp: return "WEBP";
    case compressor::ImageFormat::avif: return "AVIF";
    case compressor::ImageFormat::jxl: return "JXL";
    // Automatic is not a single format and has no name here. For it, main sets the format field of
    // the bytes options instead, which wins over the name.
    case compressor::ImageFormat::automatic: break;
  }
  return {};
}

}  // namespace

// Returns 0 on success, 1 when the work or one of its files failed, 2 for a usage error, and 128
// plus the signal number when interrupted. The order is parse, merge if asked, convert and
// cross-check the options, then install the signal handlers and run; most usage errors are thus
// found before any image is read.
int main(int argc, char** argv) {
  // glibc raises its mmap threshold when a large block is freed; image-sized
  // buffers then come from the heap and stay with the process from one file
  // to the next (a folder of 12 photos peaked at 352 MiB, its largest photo
  // alone at 144 MiB). A fixed threshold gives each back when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  CLI::App app{kDescription, "imgslim"};
  Options options;
  CLI::Option* fp = app.add_option(
      "fp", options.paths,
      "Image files and directories, handled in the order given; - alone reads one image from standard input "
      "(written to standard output unless -o names a file or folder, where it is named as a file stdin.jpg, "
      "stdin.png, ... would be).");
  app.add_flag("-f,--force,--violent", options.force,
               "Whether to overwrite if a file with the same name exists, defaults to False.");
  CLI::Option* quality = app.add_option("-q,--quality", options.quality, "Compression quality. 80-90, or 90, default is 80.")
      ->type_name("QualityInteger")
      ->default_str("80")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // CLI11 takes an empty string from a validator as acceptance and other text as the
            // error message, so the exception is turned into its text here. The converted value is
            // dropped; the same conversion is made again where the quality is used.
            try {
              imgslim::QualityInteger::convert(text);
              return {};
            } catch (const imgslim::QualityInteger::Rejected& e) {
              return e.what();
            }
          },
          "", "QualityInteger"));
  app.add_option("-o,--output", options.output,
                 "Output path or output directory; - writes the result of a single input to standard output.");
  app.add_flag("--webp", options.webp, "Convert images to WebP format, default is False.");
  // The function itself is passed, not its result, so the versions are gathered only when
  // --version is asked for.
  app.set_version_flag("--version", imgslim::version_text,
                       "Print the versions of imgslim, its libraries and the pngquant it runs, and exit");
  app.add_option("-j,--jobs", options.jobs, "Files compressed at once, default is the number of CPUs.")
      ->check(CLI::Range(1u, 1024u));
  // The option is kept because -0 depends on it and because later checks ask it how often it was
  // given.
  CLI::Option* files_from =
      app.add_option("--files-from", options.files_from, "Also compress the paths listed in FILE (- for standard input), one a line.")
          ->type_name("FILE");
  app.add_flag("-0,--null", options.null_separated, "With --files-from: the paths are separated by NUL characters.")
      ->needs(files_from);
  app.add_flag("-k,--keep-going", options.keep_going,
               "Handle every file even when some fail; exit with 1 at the end if any did.");
  app.add_flag("-r,--recursive", options.recursive,
               "Enter subdirectories; with an output directory, results keep their relative paths.");
  app.add_flag("-v,--verbose", options.verbose, "Print a line per file and a summary when done.");
  app.add_flag("--keep-metadata", options.keep_metadata,
               "Keep Exif (upright, without thumbnail), XMP, IPTC and comments; by default only colour is kept.");
  app.add_flag("-p,--preserve", options.preserve, "Give each result its input's access and modification times.");
  app.add_option("--target", options.target,
                 "Use the lowest quality whose result scores at least SCORE (SSIMULACRA 2.1, 0-100).")
      ->type_name("SCORE");
  app.add_option("--max-size", options.max_size,
                 "Use the highest quality whose result fits in SIZE bytes (k, M: KiB, MiB).")
      ->type_name("SIZE");
  app.add_option("--report", options.report, "Write one JSON line per file to FILE.")->type_name("FILE");
  app.add_option("--memory", options.memory,
                 "Memory the files compressed at once may use together (k, M, G; 0: no limit), default three "
                 "quarters of what is available.")
      ->type_name("SIZE");
  add_pixel_size(app, "--width", options.resize.width, "Fit results to this width in pixels, never enlarging.");
  add_pixel_size(app, "--height", options.resize.height, "Fit results to this height in pixels, never enlarging.");
  add_pixel_size(app, "--long-edge", options.resize.long_edge,
                 "Fit the longer side of results to this many pixels, never enlarging.");
  app.add_option("--format", options.format,
                 "Make results in this format from the original pixels: jpeg, png, webp, avif, jxl, or auto "
                 "(the smallest of --formats). Also reads WebP, AVIF, HEIC, JPEG XL, GIF and TIFF inputs.")
      ->type_name("FORMAT");
  app.add_option("--formats", options.formats,
                 "Write each image in every one of these formats (jpeg, png, webp, avif, jxl) as variants (named "
                 "as --name-template says); with --format auto: the formats tried, default avif,webp,jpeg for photos "
                 "and avif,webp,png for graphics.")
      ->type_name("LIST");
  app.add_option("--widths", options.widths,
                 "Write each image at each of these widths in pixels (never enlarging: a wider one becomes the "
                 "image's own width) as variants named as --name-template says, in the output folder or beside the "
                 "image, in each of --formats (default its own format, or --format's). Every variant is written, "
                 "with a warning when it is not smaller than the image; a JPEG of an image with transparency is "
                 "made as PNG. Files named as another image's variants beside it are not taken as inputs.")
      ->type_name("LIST");
  app.add_option("--name-template", options.name_template,
                 "Name variants by TEMPLATE, which holds {stem} (the image's name without its suffix), {width} "
                 "and {ext} (jpg, png, webp, avif or jxl) once each, with something other than a digit between "
                 "{stem} and {width}. Default {stem}-{width}.{ext}.")
      ->type_name("TEMPLATE");
  app.add_option("--manifest", options.manifest,
                 "With variants: write a JSON record of the run to FILE (each image's variants, hashes, size and "
                 "<picture> markup). A rerun with the FILE of the last one leaves variants that are up to date "
                 "(same image bytes and settings, file still there) as they are and says how many; -f redoes all.")
      ->type_name("FILE");
  app.add_option("--review", options.review,
                 "With variants: write a static HTML page to FILE showing each variant beside its original.")
      ->type_name("FILE");
  app.add_option("--merge-manifests", options.merge_manifests,
                 "Merge the manifests given as the other arguments (those of the parts of a --shard run) into "
                 "OUT, as one run would have written it, and exit.")
      ->type_name("OUT");
  app.add_flag("--lossless", options.lossless,
               "Keep every pixel: a PNG or a JPEG is only repacked (a JPEG's coefficients coded anew, written "
               "when smaller); with --format png, webp, avif or jxl the result holds the exact pixels; a JPEG into "
               "jxl can be restored bit for bit.");
  app.add_option("--jpeg-encoder", options.jpeg_encoder,
                 "The JPEG encoder: mozjpeg or jpegli. Default: mozjpeg at a fixed quality; with --target or "
                 "--max-size both are tried and the better result kept.")
      ->type_name("ENCODER");
  app.add_option("--effort", options.effort,
                 "How hard the encoders work, 1 (quickest) to 5 (smallest files), default 3: AVIF's speed, WebP's "
                 "method, JPEG XL's effort, the lossless PNG pass.")
      ->type_name("N");
  app.add_option("--shard", options.shard,
                 "Take only part I of N (1 <= I <= N) of the files, chosen by a hash of each file's path relative "
                 "to its input, without its suffix; N runs, one per part, write what one run writes.")
      ->type_name("I/N");
  app.footer(imgslim::kHelpExamples);
  // Left optional for CLI11 because --files-from or --merge-manifests can stand in for it; the
  // callback below enforces the real rule.
  fp->required(false);
  // Runs once parsing has succeeded. The error thrown is a ParseError too, so it comes out of
  // app.parse and is reported like the others. A merge without manifests is let through here and
  // gets its own message further down.
  app.callback([&] {
    if (fp->count() == 0 && files_from->count() == 0 && !options.merge_manifests) throw CLI::RequiredError("fp");
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    // Success is itself a ParseError, so it must be caught first, or --help would be reported as
    // an error. The exit call prints the help or version text and gives status 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11's own message is the fallback, used when no argument looks like a mistyped option or a
    // path starting with "-".
    std::cerr << "imgslim: error: " << imgslim::unknown_argument_message(app, argc, argv).value_or(e.what())
              << "\nRun with --help for more information." << std::endl;
    return kUsageStatus;
  }
  // A merge uses just the positional arguments, as manifests rather than images, and returns
  // before the remaining options are converted or any handler is installed.
  if (options.merge_manifests) {
    if (options.paths.empty()) return usage_error("--merge-manifests needs the manifests to merge");
    try {
      std::vector<compressor::Path> parts(options.paths.begin(), options.paths.end());
      compressor::merge_manifest_files(parts, compressor::Path(*options.merge_manifests));
    } catch (...) {
      const auto [kind, message] = describe(std::current_exception());
      report(kind, message);
      return 1;
    }
    return 0;
  }
  // The converted forms of the option texts. An absent optional means the option was not given and
  // is passed on as such, so the library applies its own default.
  std::optional<double> target;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint64_t> memory;
  std::vector<std::uint32_t> widths;
  std::optional<compressor::Shard> shard;
  std::optional<compressor::JpegEncoder> jpeg_encoder;
  // The same default as the library's option structs; it is written over only when --effort is
  // given.
  int effort = 3;
  // These parsers refuse a value by throwing GoalRejected, which is a usage error. The first bad
  // value in this order is the one reported.
  try {
    if (options.jpeg_encoder) jpeg_encoder = imgslim::parse_jpeg_encoder(*options.jpeg_encoder);
    if (options.effort) effort = imgslim::parse_effort(*options.effort);
    if (options.memory) memory = imgslim::parse_memory(*options.memory);
    if (options.shard) shard = imgslim::parse_shard(*options.shard);
    if (options.target) target = imgslim::parse_target(*options.target);
    if (options.max_size) max_size = imgslim::parse_max_size(*options.max_size);
    if (options.widths) widths = parse_widths(*options.widths);
  } catch (const imgslim::GoalRejected& e) {
    return usage_error(e.what());
  }
  // Asks for the option's count because the quality text is "80" even when nobody gave it; testing
  // the text would refuse each run with --target.
  if (target && quality->count() > 0) return usage_error("--target and --quality cannot be used together");
  std::optional<compressor::ImageFormat> format;
  std::vector<compressor::ImageFormat> formats;
  try {
    if (options.format) format = imgslim::parse_format(*options.format);
    if (options.formats) formats = imgslim::parse_format_list(*options.formats);
  } catch (const imgslim::GoalRejected& e) {
    return usage_error(e.what());
  }
  if (format && options.webp) return usage_error("--format and --webp cannot be used together");
  // --formats has two meanings: with --format auto it lists the candidates from which one result
  // is kept, and without --format each listed format is written. A fixed --format leaves it no
  // meaning, so the pair is refused.
  if (options.formats && format && format != compressor::ImageFormat::automatic) {
    return usage_error("--formats takes --format auto or no --format");
  }
  if (options.lossless && format == compressor::ImageFormat::automatic) {
    return usage_error("--lossless cannot be used with --format auto");
  }
  if (options.lossless && options.webp) return usage_error("--lossless and --webp cannot be used together");
  // Tells the two meanings of --formats apart: "--formats avif,webp" alone sets it, while adding
  // "--format auto" does not.
  const bool every_format = options.formats && !format;
  const bool variants = every_format || options.widths;
  // JPEG variants can be asked for in two ways: by jpeg in the --formats list, or by --widths
  // together with --format jpeg. With --widths alone the format depends on each image, so nothing
  // is refused at this point.
  if (options.lossless && variants &&
      ((every_format && std::find(formats.begin(), formats.end(), compressor::ImageFormat::jpeg) != formats.end()) ||
       (!every_format && format == compressor::ImageFormat::jpeg))) {
    return usage_error("--lossless cannot make JPEG variants; ask for png, webp, avif or jxl");
  }
  if (variants) {
    // Variants together with auto can only come from --widths, since writing every format requires
    // that no --format was given. That is why the message names --widths alone.
    if (format == compressor::ImageFormat::automatic) {
      return usage_error("--widths cannot be used with --format auto");
    }
    if (options.webp) return usage_error("--widths and --formats cannot be used with --webp");
    if (!options.resize.empty()) {
      return usage_error("--widths and --formats cannot be used with --width, --height or --long-edge");
    }
    // "-" is let through here so that the stream checks below can refuse it with a message about
    // standard output.
    if (names_an_output_file(options.output) && *options.output != "-") {
      return usage_error("--widths and --formats write several files; --output must name a folder");
    }
    if (options.name_template) {
      if (const auto fault = compressor::variant_names_fault(*options.name_template)) {
        return usage_error("--name-template: " + *fault);
      }
    }
  } else if (options.manifest || options.review || options.name_template) {
    // Names the first of the three that was given: with both --manifest and --review the message
    // speaks of --manifest.
    return usage_error(std::string(options.manifest ? "--manifest"
                                   : options.review ? "--review"
                                                    : "--name-template") +
                       " needs --widths or --formats");
  }

  const bool stream_in = std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end();
  const bool stream_out = options.output && *options.output == "-";
  imgslim::StreamRequest stream;
  if (stream_in || stream_out) {
    // Counts what was typed, not what it holds: one folder is one input here. A --files-from list
    // rules out a single input even if it would hold one path, as it has not been read yet.
    const bool one_input = options.paths.size() == 1 && files_from->count() == 0;
    if (stream_in && !one_input) return usage_error("\"-\" (standard input) must be the only input");
    std::error_code ec;
    // The order of the tests matters: with --files-from alone the path list is empty, and front()
    // is reached only once there is known to be one input. The error_code form of is_directory
    // does not throw; a path that does not exist gives false and is not refused here.
    if (stream_out && (!one_input || (!stream_in && std::filesystem::is_directory(options.paths.front(), ec)))) {
      return usage_error("-o - (standard output) takes a single image file as its input");
    }
    const auto unsupported = [](const std::string& option) {
      return usage_error(option + " cannot be used with standard input or output (- or -o -)");
    };
    // Stands outside any try block and relies on the check made during parsing, which has already
    // put a given text through the same conversion.
    const compressor::Quality q = imgslim::QualityInteger::convert(options.quality);
    // "80-90" has no single value, so it stops here. The bytes options below take the value out of
    // the optional without testing it again and depend on this.
    if (!q.single()) return unsupported("a quality range");
    if (options.preserve) return unsupported("--preserve");
    if (options.report) return unsupported("--report");
    if (options.verbose) return unsupported("--verbose");
    if (shard) return unsupported("--shard");
    // Without loss, a stream needs a named format other than JPEG. Auto needs no mention, as it
    // was refused together with --lossless above.
    if (options.lossless && (!format || format == compressor::ImageFormat::jpeg)) {
      return unsupported("--lossless without --format png, webp, avif or jxl");
    }
    if (variants) return unsupported(options.widths ? "--widths" : "--formats");
    // Rather than wait on a terminal for an image nobody will type.
    if (stream_in && ::isatty(STDIN_FILENO) == 1) {
      return usage_error("standard input is a terminal; pipe an image into it");
    }
    // Only a result that would go to standard output is of concern: none named with -o, or "-".
    // With a file or folder named, a terminal there does no harm.
    if ((!options.output || stream_out) && ::isatty(STDOUT_FILENO) == 1) {
      return usage_error("standard output is a terminal; redirect it, or name a file or folder with -o");
    }
    // The checks above leave exactly one path whenever either end is a stream, so front() is
    // valid.
    stream.input = options.paths.front();
    if (options.output && !options.output->empty()) stream.output = options.output;
    stream.force = options.force;
    // Designated initializers must follow the order in which BytesOptions declares its fields, so
    // a field moved there has to move here too.
    stream.bytes = compressor::BytesOptions{.quality = *q.single(),
                                            .output_format = format ? bytes_format_name(*format) : std::string(),
                                            .webp = options.webp,
                                            .metadata = {.keep_metadata = options.keep_metadata},
                                            .resize = options.resize,
                                            .target = target,
                                            .max_size = max_size,
                                            .lossless = options.lossless,
                                            .jpeg_encoder = jpeg_encoder,
                                            .effort = effort,
                                            .format = {},
                                            .formats = {}};
    // auto picks the result's format from the pixels, as for a file.
    if (format == compressor::ImageFormat::automatic) {
      // The format set here takes precedence over the name given above. An empty list leaves the
      // choice of candidates to the library.
      stream.bytes.format = format;
      stream.bytes.formats = formats;
    }
  }

  compressor::install_interrupt_handlers();
  // Past a file-size limit (ulimit -f) a write fails and its file is
  // removed, instead of the process being killed midway with its temporary
  // file left (pngquant inherits this).
  ::signal(SIGXFSZ, SIG_IGN);
  // A steady clock, so that a change of the system time during the run does not distort the
  // seconds in the summary.
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the try block because the handlers at the end clear it before they print.
  imgslim::ProgressLine line(::isatty(STDERR_FILENO) == 1);
  try {
    // A stream run needs none of the batch setup and ends here; its failures reach the same
    // handlers as those of a batch.
    if (stream_in || stream_out) {
      imgslim::run_stream(stream, [](std::string_view message) { report("Warning", message); });
      return 0;
    }
    std::vector<std::string> paths = options.paths;
    if (options.files_from) {
      const std::vector<std::string> listed = read_path_list(*options.files_from, options.null_separated);
      // Listed paths follow those on the command line, and results and messages keep that order.
      paths.insert(paths.end(), listed.begin(), listed.end());
    }
    // Has to wait until the list is read, since only then is the number of inputs known. One
    // folder still counts as a single input.
    if (paths.size() > 1 && names_an_output_file(options.output)) {
      return usage_error("--output names a file, which takes a single input");
    }
    // A folder named with a trailing slash is made as one without a suffix
    // is, so the library sees a folder.
    if (names_a_folder(options.output)) {
      std::error_code error;
      // For "web.v2/" the path loses its slash and "web.v2" would pass for a file with a suffix;
      // once the folder exists it is recognised as one. A folder that is already there is not an
      // error.
      std::filesystem::create_directories(*options.output, error);
      if (error) throw std::system_error(error, "\"" + *options.output + "\": cannot create the folder");
    }

    compressor::BatchOptions batch;
    // This and the scores are captured by reference in the callbacks below, so they must be
    // declared where they outlive the batch call.
    std::optional<imgslim::ReportFile> report_file;
    std::vector<double> scores;
    batch.compress.target = target;
    batch.compress.max_size = max_size;
    batch.compress.force = options.force;
    batch.compress.quality = imgslim::QualityInteger::convert(options.quality);
    batch.compress.webp = options.webp;
    batch.recursive = options.recursive;
    batch.shard = shard;
    batch.jobs = options.jobs;
    batch.keep_going = options.keep_going;
    batch.memory_budget = memory;
    batch.compress.metadata = {.keep_metadata = options.keep_metadata, .preserve = options.preserve};
    batch.compress.resize = options.resize;
    batch.compress.format = format;
    batch.compress.formats = formats;
    batch.compress.lossless = options.lossless;
    batch.compress.widths = widths;
    batch.compress.every_format = every_format;
    // Assigned only when given, so that the default template in CompressOptions stays in force
    // otherwise.
    if (options.name_template) batch.compress.variant_names = *options.name_template;
    if (options.manifest) batch.manifest = compressor::Path(*options.manifest);
    if (options.review) batch.review = compressor::Path(*options.review);
    batch.compress.jpeg_encoder = jpeg_encoder;
    batch.compress.effort = effort;
    if (options.report) {
      // Checked before the report is opened, which would truncate it.
      const compressor::Path report_path(*options.report);
      std::error_code same;
      // "-" means standard input, so there is no file to compare. If either file does not exist
      // the comparison comes out false through the error code, and the report may be created.
      if (options.files_from && options.files_from != "-" &&
          std::filesystem::equivalent(*options.report, *options.files_from, same)) {
        return usage_error("--report cannot write \"" + *options.report + "\": it is the list of --files-from");
      }
      // A copy, because the output path is not part of the batch options: the real call passes it
      // separately, but the check needs it to work out the names of the results.
      compressor::BatchOptions planned = batch;
      if (options.output && !options.output->empty()) planned.compress.output = compressor::Path(*options.output);
      std::vector<compressor::Path> inputs;
      for (const std::string& path : paths) {
        if (!path.empty()) inputs.emplace_back(path);
      }
      // The value is a phrase, "an input" or "a result", that completes the sentence: "it is an
      // input of this run".
      if (const auto use = compressor::file_used_by_batch(inputs, planned, report_path)) {
        return usage_error("--report cannot write \"" + *options.report + "\": it is " + std::string(*use) +
                           " of this run");
      }
      // Opening comes last, after both checks have found that the report would not replace
      // something the run reads or writes.
      report_file.emplace(*options.report);
    }
    // The library runs the callbacks on the calling thread, one after another, so the line, the
    // scores and the report file are shared without a lock.
    batch.on_progress = [&](const compressor::BatchProgress& progress) { line.update(progress); };
    // Clearing first keeps the message from being printed onto the end of the progress line; the
    // next progress update draws it again.
    batch.on_warning = [&](std::string_view message) {
      line.clear();
      report("Warning", message);
    };
    // Called only with --keep-going. Without it the first failure is thrown out of the batch call
    // and reported by the last handler.
    batch.on_failure = [&](const compressor::Path&, const std::exception_ptr& error) {
      line.clear();
      const auto [kind, message] = describe(error);
      report(kind, message);
    };
    batch.on_file = [&](const compressor::FileReport& file) {
      // A file has a score only when a target or size cap was set, so the list may be shorter than
      // the number of files or empty.
      if (file.score) scores.push_back(*file.score);
      if (options.verbose) {
        line.clear();
        // A line at a time, for a pipe too (`| tee`, `| head -n1`).
        std::cout << imgslim::file_line(file) << std::endl;
      }
      if (report_file) report_file->write_line(imgslim::report_line(file));
    };
    const compressor::BatchSummary summary = imgslim::cli_compress_paths(paths, options.output, batch);
    line.clear();
    // A signal can arrive too late for the batch to throw, for instance as the last file ends.
    // Turning it into Interrupted here still gives the run the status of a stopped one, not of a
    // success.
    if (compressor::interrupt_signal() != 0) throw compressor::Interrupted(compressor::interrupt_signal());
    // Write errors are remembered by the report file and looked at once the batch is over. The
    // images are then already done, but the run fails with status 1 because its report is
    // incomplete.
    if (report_file && report_file->error() != 0) {
      throw std::system_error(report_file->error(), std::generic_category(), "\"" + *options.report + "\": cannot write");
    }
    // Printed even without -v, and to standard error, so the lines on standard output stay those
    // of -v alone.
    if (summary.variants_up_to_date > 0) {
      line.clear();
      std::cerr << "Skipped " << summary.variants_up_to_date << " up-to-date variant"
                << (summary.variants_up_to_date == 1 ? "" : "s") << std::endl;
    }
    if (options.verbose) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::cout << imgslim::summary_line(summary, seconds, scores) << std::endl;
      if (summary.memory_limited) {
        std::cout << "Memory: the budget of " << imgslim::format_bytes(summary.memory_budget)
                  << ", not -j, limited the files compressed at once" << std::endl;
      }
    }
    // All three counts at zero mean no image was found at all. Each input that has subfolders gets
    // a hint about -r; the run still ends with 0.
    if (summary.compressed + summary.skipped + summary.failed == 0 && !options.recursive) {
      for (const std::string& path : paths) {
        if (imgslim::has_subdirectory(path)) {
          line.clear();
          report("Warning", imgslim::json_string(path) + ": no image found; its subfolders are entered only with -r");
        }
      }
    }
    // Only a --keep-going run gets here with failures, as otherwise the first one is thrown. The
    // total takes in skipped files: 7 compressed, 1 skipped and 2 failed give "2 of 10 files".
    if (summary.failed > 0) {
      report("Failed", std::to_string(summary.failed) + " of " +
                           std::to_string(summary.compressed + summary.skipped + summary.failed) + " files");
      return 1;
    }
  } catch (const compressor::Interrupted& e) {
    line.clear();
    report("Interrupted", e.what());
    // The shell convention for a process ended by a signal: SIGINT is 2, so Ctrl-C gives 130. This
    // handler has to precede the general one, which would report a plain error with status 1.
    return 128 + e.signal();
  } catch (...) {
    line.clear();
    const auto [kind, message] = describe(std::current_exception());
    report(kind, message);
    return 1;
  }
  return 0;
}
