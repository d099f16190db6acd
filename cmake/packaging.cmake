# Install rules (`cmake --install`) and the Debian package (`cpack -G DEB`, see scripts/package).
# Every destination comes from GNUInstallDirs, under CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

option(VELMORA_DEBIAN_PACKAGE
       "Build for the .deb: install the Debian copyright file and changelog.gz, drop the compiler notes" OFF)

# Directories made by the install are rwxr-xr-x whatever the umask, as a package wants them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELMORA_DOCS_DIR}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VELMORA_DOCS_DIR}/velmora.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME velmora)
install(FILES ${VELMORA_DOCS_DIR}/_velmora DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${VELMORA_DOCS_DIR}/velmora.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md LICENSE THIRD-PARTY.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's changelog: its newest entry must name the version given to project(), the one version
# the program, the manual page and the package all carry.
set(VELMORA_DEBIAN_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
file(STRINGS ${VELMORA_DEBIAN_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^velmora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry must be for ${PROJECT_VERSION} "
                      "(project version), not: ${changelog_head}")
endif()
add_custom_command(
  OUTPUT ${VELMORA_DOCS_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_DOCS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_DEBIAN_CHANGELOG} ${VELMORA_DOCS_DIR}/changelog
  COMMAND ${GZIP_EXECUTABLE} -9nf ${VELMORA_DOCS_DIR}/changelog
  DEPENDS ${VELMORA_DEBIAN_CHANGELOG}
  VERBATIM)
add_custom_target(velmora_debian_changelog ALL DEPENDS ${VELMORA_DOCS_DIR}/changelog.gz)
if(VELMORA_DEBIAN_PACKAGE)
  install(FILES packaging/debian/copyright ${VELMORA_DOCS_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # CPack's strip keeps the compilers' version notes, which a Debian package leaves out.
  find_program(OBJCOPY_EXECUTABLE NAMES objcopy REQUIRED)
  install(CODE "execute_process(COMMAND ${OBJCOPY_EXECUTABLE} --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velmora\"
                COMMAND_ERROR_IS_FATAL ANY)")
endif()

# --- the .deb ---
# FFmpeg is loaded with dlopen, so dpkg-shlibdeps cannot see it: its packages are named here,
# from the major versions of the headers the program is built with (the sonames it loads).
set(ffmpeg_packages)
foreach(lib avformat avcodec avutil swscale swresample)
  string(REGEX MATCH "^[0-9]+" major "${FFMPEG_lib${lib}_VERSION}")
  if(NOT major)
    message(FATAL_ERROR "no version for lib${lib} from pkg-config")
  endif()
  list(APPEND ffmpeg_packages "lib${lib}${major}")
endforeach()
list(JOIN ffmpeg_packages ", " VELMORA_FFMPEG_PACKAGES)

set(VELMORA_PACKAGE_MAINTAINER "The velmora authors <velmora@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the velmora authors")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "studio-grade framing of screen recordings, with auto-zoom")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The key captions find their font through fontconfig at run time, so dpkg-shlibdeps cannot see
# it: DejaVu Sans is what they are drawn with by default (Noto serves as well).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core | fonts-noto-core")
# render and record need FFmpeg; demo, capture, the HUD, the MCP server and the rest do not.
# libpulse0 for `record --audio`, loaded with dlopen as well.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${VELMORA_FFMPEG_PACKAGES}, libpulse0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "velmora frames screen recordings on a two-colour gradient canvas with rounded
corners and a drop shadow, and moves an auto-zoom camera in on each click. It
writes animated GIF, MP4 (H.264), WebM (VP9), numbered PNG frames and framed
still pictures.

It records the X11 screen with the real clicks, frames existing videos or
folders of PNG frames, and makes an instant demo GIF. The same studio is
driven from the command line, a loopback web dashboard and an MCP server for
AI assistants. A self-updater verifies new builds with SHA-256 and Ed25519.

The render and record commands load FFmpeg's libraries when they need them.")
include(CPack)
