# Libraries of the core. Each subsystem that needs one links it here so that
# CMakeLists stay free of per-file edits.
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libdeflate deflates new members ahead of the archive writer (see
# copy/InfoZip.h): whole small files at once, faster than zlib at the same level
# and with slightly smaller output.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
target_link_libraries(tarnwall_core PUBLIC SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBZIP PkgConfig::LIBDEFLATE)
# Object-storage destinations (devices/s3) send HTTP through libcurl: TLS
# against the system's CA store, keep-alive, one handle per transfer thread.
find_package(CURL REQUIRED)
target_link_libraries(tarnwall_core PUBLIC CURL::libcurl)
