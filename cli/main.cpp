// imgslim: parse the command line, compress, report.

#include "About.hpp"
#include "QualityInteger.hpp"
#include "Usage.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <system_error>

namespace {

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

struct Options {
  std::string fp;
  bool force = false;
  std::string quality = "80";
  std::optional<std::string> output;
  bool webp = false;
};

void report(std::string_view kind, std::string_view message) {
  std::cerr << kind << ": " << message << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "imgslim"};
  Options options;
  app.add_option("fp", options.fp)->required();
  app.add_flag("-f,--force,--violent", options.force,
               "Whether to overwrite if a file with the same name exists, defaults to False.");
  app.add_option("-q,--quality", options.quality, "Compression quality. 80-90, or 90, default is 80.")
      ->type_name("QualityInteger")
      ->default_str("80")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              imgslim::QualityInteger::convert(text);
              return {};
            } catch (const imgslim::QualityInteger::Rejected& e) {
              return e.what();
            }
          },
          "", "QualityInteger"));
  app.add_option("-o,--output", options.output, "Output path or output directory.");
  app.add_flag("--webp", options.webp, "Convert images to WebP format, default is False.");
  app.set_version_flag("--version", imgslim::version_text,
                       "Print the versions of imgslim, its libraries and the pngquant it runs, and exit");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "imgslim: error: " << imgslim::dash_path_message(app, argc, argv).value_or(e.what())
              << "\nRun with --help for more information." << std::endl;
    return kUsageStatus;
  }

  try {
    imgslim::cli_compress(options.fp, options.force, imgslim::QualityInteger::convert(options.quality),
                          options.output, options.webp);
  } catch (const compressor::CompressError& e) {
    report(e.kind_name(), e.what());
    return 1;
  } catch (const compressor::ImageError& e) {
    report("ImageError", e.what());
    return 1;
  } catch (const std::system_error& e) {
    report("SystemError", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    report("MemoryError", "out of memory");
    return 1;
  } catch (const std::exception& e) {
    report("Error", e.what());
    return 1;
  }
  return 0;
}
