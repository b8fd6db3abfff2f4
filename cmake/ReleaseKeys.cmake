# Release key material as build configuration.
#
# ROOMSHELL_RELEASE_KEYS names a key file shared with the release packager:
#   {"modulus": base64 of the 384-byte big-endian RSA-3072 modulus,
#    "exponent": "AQAB", "key_id": 8 lower-case hex characters,
#    "encryption_key": base64 of 32 bytes, "authentication_key": base64 of 32 bytes}
# When it is empty, a development key set (release-keys.json and the PEM
# signing key signing-key.pem) is made once in <build>/release-keys/ with the
# openssl command line; it is never part of the source tree.
#
# roomshell_release_key_material(<var>) writes the key-material unit and sets
# <var> to its path. Each content key appears in it only as two random pieces
# whose exclusive-or is the key; the signing private key never enters it.
# Afterwards ROOMSHELL_RELEASE_KEY_FILE is the key file in use and
# ROOMSHELL_RELEASE_SIGNING_KEY_FILE its signing key, for tests and tools
# that sign releases: the development one, or for a key file given from
# outside ROOMSHELL_RELEASE_SIGNING_KEY, by default the signing-key.pem
# beside the key file (as `roomshell-release keygen` writes them) when its
# modulus is the key file's; empty when there is none.
# <build>/release-key-set.txt names both, one a line, so that scripts
# (examples/sample-game/play) sign with the keys this build's client has.

set(ROOMSHELL_RELEASE_KEYS "" CACHE FILEPATH
    "Release key file (JSON); empty: a development key set in the build directory")
set(ROOMSHELL_RELEASE_SIGNING_KEY "" CACHE FILEPATH
    "Signing key (PEM) of ROOMSHELL_RELEASE_KEYS; empty: signing-key.pem beside it, if any")

set(_RK_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(_RK_HEX "0123456789abcdef")

function(_rk_byte_hex value out)
  math(EXPR hi "(${value} >> 4) & 15")
  math(EXPR lo "${value} & 15")
  string(SUBSTRING "${_RK_HEX}" ${hi} 1 h)
  string(SUBSTRING "${_RK_HEX}" ${lo} 1 l)
  set(${out} "${h}${l}" PARENT_SCOPE)
endfunction()

function(_rk_hex_to_base64 hex out)
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    math(EXPR rest "${n} - ${i}")
    if(rest GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${rest})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} chunk)
    math(EXPR v "0x${chunk}")
    if(take EQUAL 4)
      math(EXPR v "${v} << 8")
    elseif(take EQUAL 2)
      math(EXPR v "${v} << 16")
    endif()
    foreach(shift 18 12 6 0)
      math(EXPR index "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${_RK_ALPHABET}" ${index} 1 c)
      string(APPEND result "${c}")
    endforeach()
    if(take EQUAL 4)
      string(REGEX REPLACE ".$" "=" result "${result}")
    elseif(take EQUAL 2)
      string(REGEX REPLACE "..$" "==" result "${result}")
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_rk_base64_to_hex text what out)
  string(LENGTH "${text}" n)
  math(EXPR rem "${n} % 4")
  if(n EQUAL 0 OR NOT rem EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
    message(FATAL_ERROR "Release key file: ${what} is not base64")
  endif()
  set(result "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${text}" ${i} 4 group)
    set(v 0)
    set(pad 0)
    foreach(k 0 1 2 3)
      string(SUBSTRING "${group}" ${k} 1 c)
      if(c STREQUAL "=")
        math(EXPR pad "${pad} + 1")
        set(d 0)
      else()
        string(FIND "${_RK_ALPHABET}" "${c}" d)
      endif()
      math(EXPR v "(${v} << 6) | ${d}")
    endforeach()
    math(EXPR bytes "3 - ${pad}")
    foreach(k RANGE 1 ${bytes})
      math(EXPR shift "24 - 8 * ${k}")
      math(EXPR b "(${v} >> ${shift}) & 255")
      _rk_byte_hex(${b} h)
      string(APPEND result "${h}")
    endforeach()
    math(EXPR i "${i} + 4")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_rk_xor_hex a b out)
  string(LENGTH "${a}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${a}" ${i} 2 x)
    string(SUBSTRING "${b}" ${i} 2 y)
    math(EXPR v "0x${x} ^ 0x${y}")
    _rk_byte_hex(${v} h)
    string(APPEND result "${h}")
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_rk_openssl out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Release keys: '${ARGN}' failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_rk_random_hex bytes out)
  _rk_openssl(hex ${OPENSSL_PROGRAM} rand -hex ${bytes})
  string(TOLOWER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Makes the development key set in `dir` unless it is already there.
function(_rk_development_keys dir)
  if(EXISTS "${dir}/release-keys.json" AND EXISTS "${dir}/signing-key.pem")
    return()
  endif()
  message(STATUS "Generating a development release key set in ${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  _rk_openssl(ignored ${OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072
              -out "${dir}/signing-key.pem.tmp")
  file(CHMOD "${dir}/signing-key.pem.tmp" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  _rk_openssl(modulus ${OPENSSL_PROGRAM} rsa -in "${dir}/signing-key.pem.tmp" -noout -modulus)
  string(REGEX REPLACE "^Modulus=" "" modulus "${modulus}")
  string(TOLOWER "${modulus}" modulus)
  string(LENGTH "${modulus}" length)
  if(NOT length EQUAL 768)
    message(FATAL_ERROR "Release keys: unexpected modulus length ${length}")
  endif()
  _rk_hex_to_base64("${modulus}" modulus64)
  _rk_random_hex(4 key_id)
  _rk_random_hex(32 encryption)
  _rk_random_hex(32 authentication)
  _rk_hex_to_base64("${encryption}" encryption64)
  _rk_hex_to_base64("${authentication}" authentication64)
  file(WRITE "${dir}/release-keys.json.tmp"
       "{\"modulus\":\"${modulus64}\",\"exponent\":\"AQAB\",\"key_id\":\"${key_id}\","
       "\"encryption_key\":\"${encryption64}\",\"authentication_key\":\"${authentication64}\"}\n")
  file(CHMOD "${dir}/release-keys.json.tmp" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${dir}/signing-key.pem.tmp" "${dir}/signing-key.pem")
  file(RENAME "${dir}/release-keys.json.tmp" "${dir}/release-keys.json")
endfunction()

function(_rk_field json name out)
  string(JSON value ERROR_VARIABLE error GET "${json}" "${name}")
  if(error)
    message(FATAL_ERROR "Release key file: missing \"${name}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The signing key of the outside key file `key_file`: ROOMSHELL_RELEASE_SIGNING_KEY,
# or signing-key.pem beside the key file; empty when there is none or (for
# the one beside) when its modulus is not the key file's. A key given
# explicitly that does not match stops the configure.
function(_rk_outside_signing_key key_file out)
  set(${out} "" PARENT_SCOPE)
  if(NOT ROOMSHELL_RELEASE_SIGNING_KEY STREQUAL "")
    get_filename_component(pem "${ROOMSHELL_RELEASE_SIGNING_KEY}" ABSOLUTE)
    set(explicit TRUE)
    if(NOT EXISTS "${pem}")
      message(FATAL_ERROR "ROOMSHELL_RELEASE_SIGNING_KEY: ${pem} does not exist")
    endif()
  else()
    get_filename_component(folder "${key_file}" DIRECTORY)
    set(pem "${folder}/signing-key.pem")
    set(explicit FALSE)
    if(NOT EXISTS "${pem}")
      return()
    endif()
  endif()
  execute_process(COMMAND ${OPENSSL_PROGRAM} rsa -in "${pem}" -noout -modulus
                  RESULT_VARIABLE rc OUTPUT_VARIABLE modulus ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^Modulus=" "" modulus "${modulus}")
  string(TOLOWER "${modulus}" modulus)
  file(READ "${key_file}" json)
  string(JSON listed ERROR_VARIABLE error GET "${json}" modulus)
  set(listed_hex "")
  if(NOT error)
    _rk_base64_to_hex("${listed}" modulus listed_hex)
  endif()
  if(NOT rc EQUAL 0 OR NOT modulus STREQUAL listed_hex)
    if(explicit)
      message(FATAL_ERROR "ROOMSHELL_RELEASE_SIGNING_KEY: ${pem} is not the signing key of "
                          "${key_file}")
    endif()
    message(WARNING "${pem} is not the signing key of ${key_file}; releases for this client "
                    "need the key set's own signing key")
    return()
  endif()
  set(${out} "${pem}" PARENT_SCOPE)
endfunction()

function(roomshell_release_key_material out_var)
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  set(dir "${CMAKE_BINARY_DIR}/release-keys")
  if(ROOMSHELL_RELEASE_KEYS STREQUAL "")
    _rk_development_keys("${dir}")
    set(key_file "${dir}/release-keys.json")
    set(signing_key "${dir}/signing-key.pem")
  else()
    get_filename_component(key_file "${ROOMSHELL_RELEASE_KEYS}" ABSOLUTE)
    if(NOT EXISTS "${key_file}")
      message(FATAL_ERROR "ROOMSHELL_RELEASE_KEYS: ${key_file} does not exist")
    endif()
    _rk_outside_signing_key("${key_file}" signing_key)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
  set(ROOMSHELL_RELEASE_KEY_FILE "${key_file}" CACHE INTERNAL "Release key file in use")
  set(ROOMSHELL_RELEASE_SIGNING_KEY_FILE "${signing_key}" CACHE INTERNAL
      "Signing key of the key file in use, empty when none is known")
  file(WRITE "${CMAKE_BINARY_DIR}/release-key-set.txt.tmp" "${key_file}\n${signing_key}\n")
  file(RENAME "${CMAKE_BINARY_DIR}/release-key-set.txt.tmp"
       "${CMAKE_BINARY_DIR}/release-key-set.txt")

  set(unit "${CMAKE_BINARY_DIR}/generated/secure_release_key_material_values.cpp")
  set(stamp "${unit}.keyhash")
  file(SHA256 "${key_file}" key_hash)
  # The stamp also names the unit's layout, so a build folder made before the
  # layout last changed writes the unit again.
  string(APPEND key_hash " layout 2")
  if(EXISTS "${unit}" AND EXISTS "${stamp}")
    file(READ "${stamp}" old_hash)
    if(old_hash STREQUAL key_hash)
      set(${out_var} "${unit}" PARENT_SCOPE)
      return()
    endif()
  endif()

  file(READ "${key_file}" json)
  _rk_field("${json}" modulus modulus)
  _rk_field("${json}" exponent exponent)
  _rk_field("${json}" key_id key_id)
  _rk_field("${json}" encryption_key encryption)
  _rk_field("${json}" authentication_key authentication)
  _rk_base64_to_hex("${modulus}" modulus modulus_hex)
  string(LENGTH "${modulus_hex}" length)
  if(NOT length EQUAL 768)
    message(FATAL_ERROR "Release key file: the modulus must be 384 bytes")
  endif()
  _rk_base64_to_hex("${exponent}" exponent exponent_hex)
  if(NOT key_id MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "Release key file: key_id must be 8 lower-case hex characters")
  endif()
  set(pieces "")
  foreach(name encryption authentication)
    _rk_base64_to_hex("${${name}}" "${name}_key" key_hex)
    string(LENGTH "${key_hex}" length)
    if(NOT length EQUAL 64)
      message(FATAL_ERROR "Release key file: ${name}_key must be 32 bytes")
    endif()
    _rk_random_hex(32 a_hex)
    _rk_xor_hex("${key_hex}" "${a_hex}" b_hex)
    _rk_hex_to_base64("${a_hex}" a64)
    _rk_hex_to_base64("${b_hex}" b64)
    set(${name}_a "${a64}")
    set(${name}_b "${b64}")
  endforeach()

  file(WRITE "${unit}.tmp"
"// Generated at configure time from the release key file; not for editing.
#include \"secure/secure_release_key_material.h\"

namespace roomshell {

const std::string_view SecureReleaseKeyMaterial::Modulus =
    \"${modulus}\";
const std::string_view SecureReleaseKeyMaterial::Exponent = \"${exponent}\";
const std::string_view SecureReleaseKeyMaterial::KeyId = \"${key_id}\";
const std::string_view SecureReleaseKeyMaterial::EncryptionKeyA = \"${encryption_a}\";
const std::string_view SecureReleaseKeyMaterial::EncryptionKeyB = \"${encryption_b}\";
const std::string_view SecureReleaseKeyMaterial::AuthenticationKeyA = \"${authentication_a}\";
const std::string_view SecureReleaseKeyMaterial::AuthenticationKeyB = \"${authentication_b}\";

}  // namespace roomshell
")
  file(RENAME "${unit}.tmp" "${unit}")
  file(WRITE "${stamp}" "${key_hash}")
  set(${out_var} "${unit}" PARENT_SCOPE)
endfunction()
