# Helpers shared by the per-folder build files.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibXml2 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(TOKYOCABINET REQUIRED IMPORTED_TARGET tokyocabinet)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads libevent_openssl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CBOR IMPORTED_TARGET libcbor)
pkg_check_modules(NNG IMPORTED_TARGET nng)
find_library(LEVELDB_LIB leveldb REQUIRED)
find_library(CRYPT_LIB crypt REQUIRED)
find_library(JSONPARSER_LIB jsonparser REQUIRED)
find_library(RESOLV_LIB resolv REQUIRED)
if(NOT CBOR_FOUND)
  find_library(CBOR_LIB cbor REQUIRED)
else()
  set(CBOR_LIB PkgConfig::CBOR)
endif()
if(NOT NNG_FOUND)
  find_library(NNG_LIB nng REQUIRED)
else()
  set(NNG_LIB PkgConfig::NNG)
endif()

set(KIV_SYSTEM_LIBS
  PkgConfig::PCRE2 PkgConfig::TOKYOCABINET PkgConfig::MARIADB PkgConfig::LIBEVENT PkgConfig::CURL
  PkgConfig::UUID ${CBOR_LIB} ${NNG_LIB} ${LEVELDB_LIB} ${CRYPT_LIB} ${JSONPARSER_LIB} ${RESOLV_LIB}
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB LibXml2::LibXml2 Threads::Threads ${CMAKE_DL_LIBS} rt)
set(KIV_LIBRARIES "" CACHE INTERNAL "")

# kiv_folder_library(NAME): a static library of every .cc below the current folder.
function(kiv_folder_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PRIVATE ${LIBXML2_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC PkgConfig::PCRE2 PkgConfig::TOKYOCABINET PkgConfig::MARIADB
    PkgConfig::LIBEVENT PkgConfig::CURL PkgConfig::UUID LibXml2::LibXml2 OpenSSL::SSL)
  set(KIV_LIBRARIES ${KIV_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# kiv_tests(DIR): one test program per *_test.cc below tests/DIR, each one CTest test.
function(kiv_tests dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cc)
  # A test in a subfolder is named by its path: tests/connector/queue/handoff_test.cc is the
  # program test_connector_queue_handoff_test and the CTest test connector/queue/handoff_test.
  foreach(src IN LISTS tests)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.cc$" "" name ${rel})
    string(REPLACE "/" "_" exe ${name})
    set(exe test_${exe})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE kiv_all GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${exe})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "KIV_TEST_SRCDIR=${PROJECT_SOURCE_DIR};KIV_TEST_BINDIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 300)
  endforeach()
endfunction()
