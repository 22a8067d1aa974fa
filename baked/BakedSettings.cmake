# The build's settings: the cache variables that become the Baked constants
# and the deployment constants of the embedded loader. Each is checked here,
# at configure time: a host built with a malformed one would build and ship
# and then fail to install or verify anything. Writes baked.settings, the
# input of orvik-bake.
#
# The defaults describe the maker's deployment under a reserved domain that
# resolves nowhere, so an unconfigured build never leaves the machine; the
# demo (scripts/run) and a real deployment set their own.

if(APPLE)
  set(_orvik_platform mac)
else()
  # One runtime serves one system and architecture: "linux-x86_64".
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _orvik_platform)
endif()

# The deployment: one place for what host and loader both rely on.
set(ORVIK_MAIN_SERVER "https://api.orvik.test" CACHE STRING "The maker's main server (https, scheme and host only)")
set(ORVIK_BACKUP_SERVER "https://backup.orvik.test" CACHE STRING "The maker's backup server, tried after the main one")
set(ORVIK_DOMAIN "orvik.test" CACHE STRING "The maker's domain: a host name under it is one of the deployment's")
set(ORVIK_FALLBACK_ADDRESSES "127.0.0.2;127.0.0.3" CACHE STRING
    "IPv4 addresses of the delivery network, tried for the deployment's names when a lookup fails (a list)")
set(ORVIK_INTERNET_CHECK "https://trace.orvik-cdn.test/cdn-cgi/trace" CACHE STRING
    "An https address whose answer proves the internet can be reached")
set(ORVIK_COMMUNITY_LINK "https://community.orvik.test" CACHE STRING "The community's address the help texts give")

# The host's own.
set(ORVIK_SERVER "" CACHE STRING "The server this build talks to (https, scheme and host only); empty: ORVIK_MAIN_SERVER")
set(ORVIK_CERT_FILE "" CACHE FILEPATH "PEM file of the server's certificate (one certificate)")
set(ORVIK_RELEASE_KEY "" CACHE STRING "Ed25519 public key of core releases, base64 of 32 bytes")
set(ORVIK_PYTHON_SHA "" CACHE STRING "SHA-256 of the runtime download, lower-case hex")
set(ORVIK_LIBS_SHA "" CACHE STRING "SHA-256 of the libraries download, lower-case hex")
set(ORVIK_PLATFORM "${_orvik_platform}" CACHE STRING "Platform word sent to the servers")
set(ORVIK_PYTHON_VERSION "3.13" CACHE STRING "X.Y of the runtime")
set(ORVIK_DOWNLOAD_CAP "2000000000" CACHE STRING "Bytes past which a runtime download cannot be the archive")
set(ORVIK_EMULATOR_SITE "mumuplayer.test" CACHE STRING "The emulator vendor's site as the setup page names it")
set(ORVIK_EMULATOR_PAGE "https://mumuplayer.test/mac" CACHE STRING "Address of the emulator's download page")

function(_orvik_refuse variable problem)
  message(FATAL_ERROR "${variable}: ${problem} (it is \"${${variable}}\")")
endfunction()

# A host name: DNS labels, an IPv4 address (whose labels are digits) or an
# IPv6 address in brackets.
set(_orvik_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(_orvik_host "(${_orvik_label}(\\.${_orvik_label})*|\\[[0-9A-Fa-f:.]+\\])")

# https, a host and maybe a port; with `base`, nothing after them.
function(_orvik_check_https variable form)
  set(value "${${variable}}")
  if(form STREQUAL "base")
    set(pattern "^https://${_orvik_host}(:([0-9]+))?$")
    set(what "an https URL of scheme and host (and port) only, with no path or trailing slash")
  else()
    set(pattern "^https://${_orvik_host}(:([0-9]+))?([/?#].*)?$")
    set(what "an https URL")
  endif()
  if(NOT value MATCHES "${pattern}" OR value MATCHES "[ \t\r\n\"\\\\]")
    _orvik_refuse(${variable} "not ${what}")
  endif()
  if(value MATCHES "^https://[^/?#]*:([0-9]+)([/?#].*)?$")
    if(CMAKE_MATCH_1 LESS 1 OR CMAKE_MATCH_1 GREATER 65535)
      _orvik_refuse(${variable} "the port is not between 1 and 65535")
    endif()
  endif()
endfunction()

function(_orvik_check_sha variable)
  set(value "${${variable}}")
  string(LENGTH "${value}" length)
  if(NOT value STREQUAL "" AND (NOT length EQUAL 64 OR NOT value MATCHES "^[0-9a-f]+$"))
    _orvik_refuse(${variable} "not 64 lower-case hexadecimal digits")
  endif()
endfunction()

_orvik_check_https(ORVIK_MAIN_SERVER base)
_orvik_check_https(ORVIK_BACKUP_SERVER base)
if(ORVIK_BACKUP_SERVER STREQUAL ORVIK_MAIN_SERVER)
  _orvik_refuse(ORVIK_BACKUP_SERVER "the backup is the main server itself")
endif()
if(NOT ORVIK_DOMAIN MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$")
  _orvik_refuse(ORVIK_DOMAIN "not a domain name in lower case")
endif()
string(REPLACE "," ";" _orvik_addresses "${ORVIK_FALLBACK_ADDRESSES}")
set(ORVIK_FALLBACK_LIST "")
foreach(address IN LISTS _orvik_addresses)
  string(STRIP "${address}" address)
  set(_orvik_ok FALSE)
  if(address MATCHES "^(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)$")
    set(_orvik_ok TRUE)
    foreach(octet ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
      if(octet GREATER 255)
        set(_orvik_ok FALSE)
      endif()
    endforeach()
  endif()
  if(NOT _orvik_ok)
    message(FATAL_ERROR "ORVIK_FALLBACK_ADDRESSES: \"${address}\" is not an IPv4 address")
  endif()
  list(APPEND ORVIK_FALLBACK_LIST "${address}")
endforeach()
list(JOIN ORVIK_FALLBACK_LIST "," ORVIK_FALLBACK_LIST)
_orvik_check_https(ORVIK_INTERNET_CHECK any)
_orvik_check_https(ORVIK_COMMUNITY_LINK any)

# The server this build talks to: the main server unless set, and then
# it has the backup only when it is the main server.
set(ORVIK_SERVER_URL "${ORVIK_SERVER}")
if(ORVIK_SERVER_URL STREQUAL "")
  set(ORVIK_SERVER_URL "${ORVIK_MAIN_SERVER}")
else()
  _orvik_check_https(ORVIK_SERVER base)
endif()

set(ORVIK_CERT_PATH "")
if(ORVIK_CERT_FILE)
  get_filename_component(ORVIK_CERT_PATH "${ORVIK_CERT_FILE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  if(NOT EXISTS "${ORVIK_CERT_PATH}" OR IS_DIRECTORY "${ORVIK_CERT_PATH}")
    message(FATAL_ERROR "ORVIK_CERT_FILE: no such file: ${ORVIK_CERT_PATH}")
  endif()
  file(READ "${ORVIK_CERT_PATH}" _orvik_pem)
  string(REPLACE "\r\n" "\n" _orvik_pem "${_orvik_pem}")
  string(STRIP "${_orvik_pem}" _orvik_pem)
  string(REGEX MATCHALL "-----BEGIN " _orvik_begins "${_orvik_pem}")
  list(LENGTH _orvik_begins _orvik_count)
  set(_orvik_body "")
  if(_orvik_pem MATCHES "^-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/=\n]+)\n-----END CERTIFICATE-----$")
    string(REPLACE "\n" "" _orvik_body "${CMAKE_MATCH_1}")
  endif()
  string(LENGTH "${_orvik_body}" _orvik_length)
  math(EXPR _orvik_rest "${_orvik_length} % 4")
  if(NOT _orvik_count EQUAL 1 OR _orvik_body STREQUAL "" OR NOT _orvik_rest EQUAL 0
     OR NOT _orvik_body MATCHES "^[A-Za-z0-9+/]+=?=?$")
    message(FATAL_ERROR "ORVIK_CERT_FILE: not exactly one PEM certificate: ${ORVIK_CERT_PATH}")
  endif()
endif()

string(LENGTH "${ORVIK_RELEASE_KEY}" _orvik_length)
if(NOT ORVIK_RELEASE_KEY STREQUAL ""
   AND (NOT _orvik_length EQUAL 44 OR NOT ORVIK_RELEASE_KEY MATCHES "^[A-Za-z0-9+/]+=$"))
  _orvik_refuse(ORVIK_RELEASE_KEY "not base64 of exactly 32 bytes")
endif()
_orvik_check_sha(ORVIK_PYTHON_SHA)
_orvik_check_sha(ORVIK_LIBS_SHA)
if(ORVIK_PLATFORM STREQUAL "" OR ORVIK_PLATFORM MATCHES "[ \t\r\n]")
  _orvik_refuse(ORVIK_PLATFORM "empty or holding white space")
endif()
if(NOT ORVIK_PYTHON_VERSION MATCHES "^[0-9]+\\.[0-9]+$")
  _orvik_refuse(ORVIK_PYTHON_VERSION "not X.Y")
endif()
if(NOT ORVIK_DOWNLOAD_CAP MATCHES "^[1-9][0-9]*$" OR ORVIK_DOWNLOAD_CAP MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
  _orvik_refuse(ORVIK_DOWNLOAD_CAP "not a whole number of bytes")
endif()
_orvik_check_https(ORVIK_EMULATOR_PAGE any)

configure_file("${CMAKE_CURRENT_LIST_DIR}/baked.settings.in" baked.settings @ONLY)
