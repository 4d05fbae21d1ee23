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
# libssh carries SFTP destinations (connection, host keys, log-in); the
# SFTP protocol itself is spoken by devices/sftp.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh>=0.10)
target_link_libraries(tarnwall_core PUBLIC SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBZIP PkgConfig::LIBDEFLATE
                      PkgConfig::LIBSSH)
# The command line's sub-commands and their JSON output: well-kept header-only
# libraries in place of hand-written parsing and quoting.
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
target_link_libraries(tarnwall_core PUBLIC CLI11::CLI11 nlohmann_json::nlohmann_json)
# libsecret: archive passwords in the desktop session's keyring (platform/Secrets.h);
# private, so that its include folders stay out of every other target.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tarnwall_core PRIVATE PkgConfig::LIBSECRET)
# Object-storage destinations (devices/s3) send HTTP through libcurl: TLS
# against the system's CA store, keep-alive, one handle per transfer thread.
find_package(CURL REQUIRED)
target_link_libraries(tarnwall_core PUBLIC CURL::libcurl)
