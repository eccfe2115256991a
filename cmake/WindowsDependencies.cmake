# The static dependencies of the Windows library, from the sysroot that
# scripts/windows/dependencies.sh builds: OpenSSL 3, cpprestsdk (its Asio
# client, Boost header-only) and json-parser. Every target links statically,
# so the library imports only Windows system DLLs.
if(NOT TARNWICK_WINDOWS_SYSROOT)
  message(FATAL_ERROR "TARNWICK_WINDOWS_SYSROOT names no sysroot; run scripts/windows-build.sh")
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${TARNWICK_WINDOWS_SYSROOT})
set(Boost_INCLUDE_DIR ${TARNWICK_WINDOWS_SYSROOT}/boost-include)
set(Boost_NO_SYSTEM_PATHS ON)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(cpprestsdk REQUIRED)

add_library(PkgConfig::JSONPARSER STATIC IMPORTED)
set_target_properties(PkgConfig::JSONPARSER PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_WINDOWS_SYSROOT}/lib/libjsonparser.a
  INTERFACE_INCLUDE_DIRECTORIES ${TARNWICK_WINDOWS_SYSROOT}/include/json-parser)
# OpenSSL's and the socket layer's system libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
set_property(TARGET cpprestsdk::cpprest APPEND PROPERTY INTERFACE_LINK_LIBRARIES mswsock ws2_32 bcrypt crypt32)
# Header-only JSON for the simulator, from Debian's nlohmann-json3-dev.
set(TARNWICK_NLOHMANN_INCLUDE ${TARNWICK_WINDOWS_SYSROOT}/nlohmann-include)
# Everything static, the C and C++ runtimes and winpthreads included.
add_link_options(-static -static-libgcc -static-libstdc++)
# cpprestsdk's Boost target carries no include folder when Boost is header-only.
set_property(TARGET cpprestsdk::cpprestsdk_boost_internal APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES ${TARNWICK_WINDOWS_SYSROOT}/boost-include)
