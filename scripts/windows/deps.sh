# Cross-builds the Windows dependencies from Debian source packages (and OpenCC from its npm
# package) into one prefix. Sourced by scripts/build-windows, which sets:
#   ROOT (the clone), CACHE (outside the clone), PREFIX (keyed by the versions), JOBS.
# Every package leaves a stamp in the prefix, so an interrupted build resumes where it stopped.

HOST=x86_64-w64-mingw32
CROSS_CC=$HOST-gcc-posix
CROSS_CXX=$HOST-g++-posix
SRC=$CACHE/sources
WORK=$CACHE/work
APT_DIR=$CACHE/apt
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake

version_of() { awk -v p="$1" '$1 == p { print $2 }' "$ROOT/scripts/windows/versions"; }

# apt for source packages only, with its own lists: the machine's own apt state is left alone.
# The deb-src lines name the archive the machine's deb lines already use.
apt_src() {
  apt-get -o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$APT_DIR/lists" -o APT::Sandbox::User=root "$@"
}

prepare_apt_sources() {
  mkdir -p "$APT_DIR/lists/partial"
  local uris
  uris=$( (grep -hE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
    /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
    grep -oE 'https?://[^ ]*debian[^ ]*' | sort -u)
  [ -n "$uris" ] || { echo "build-windows: no Debian archive in the apt sources" >&2; exit 1; }
  : >"$APT_DIR/sources.list"
  local uri
  for uri in $uris; do
    case "$uri" in
      *security*) echo "deb-src $uri bookworm-security main" >>"$APT_DIR/sources.list" ;;
      *)
        echo "deb-src $uri bookworm main" >>"$APT_DIR/sources.list"
        echo "deb-src $uri bookworm-updates main" >>"$APT_DIR/sources.list"
        ;;
    esac
  done
  apt_src update -qq
}

# Unpacks source package $1 at its pinned version; prints the source folder.
fetch_source() {
  local pkg=$1 ver dir
  ver=$(version_of "$pkg")
  dir=$SRC/$pkg-${ver//[:~+]/_}
  if [ ! -f "$dir/.unpacked" ]; then
    [ -f "$APT_DIR/sources.list" ] || prepare_apt_sources >&2
    rm -rf "$dir" && mkdir -p "$dir"
    if ! (cd "$dir" && apt_src source -qq --download-only "$pkg=$ver" >&2); then
      echo "build-windows: the archive does not serve $pkg $ver; update scripts/windows/versions" >&2
      exit 1
    fi
    (cd "$dir" && dpkg-source --no-check -x ./*.dsc tree >/dev/null)
    touch "$dir/.unpacked"
  fi
  echo "$dir/tree"
}

stamp() { touch "$PREFIX/.stamp-$1"; }
built() { [ -f "$PREFIX/.stamp-$1" ]; }

cross_cmake() {
  local src=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DTARNWICK_WINDOWS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    "$@" >/dev/null
  cmake --build "$build" -j"$JOBS" >/dev/null
  cmake --install "$build" >/dev/null
}

build_openssl() {
  local src
  src=$(fetch_source openssl)
  rm -rf "$WORK/openssl" && cp -a "$src" "$WORK/openssl"
  (cd "$WORK/openssl" &&
    ./Configure mingw64 no-shared no-tests no-module --prefix="$PREFIX" \
      --libdir=lib CC="$CROSS_CC" AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres >/dev/null &&
    make -j"$JOBS" build_libs >/dev/null && make install_dev >/dev/null)
}

build_zlib_config() {
  # zlib is packaged for mingw (libz-mingw-w64-dev); copy it so the prefix is complete.
  cp /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$PREFIX/include/"
  cp /usr/$HOST/lib/libz.a "$PREFIX/lib/"
}

build_curl() {
  local src
  src=$(fetch_source curl)
  # The OpenSSL backend, not Schannel: under Wine Schannel accepted a certificate for another
  # host. The Windows certificate store is reached through CURLSSLOPT_NATIVE_CA.
  cross_cmake "$src" "$WORK/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DOPENSSL_USE_STATIC_LIBS=ON
}

build_protobuf() {
  local src
  src=$(fetch_source protobuf)
  # The code generator stays the host's protoc of the same version.
  cross_cmake "$src" "$WORK/protobuf" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
}

build_sqlite3() {
  local src
  src=$(fetch_source sqlite3)
  # The source package is the full tree; its amalgamation is made with the host's tclsh.
  rm -rf "$WORK/sqlite3" && mkdir -p "$WORK/sqlite3"
  (cd "$WORK/sqlite3" && "$src/configure" --disable-tcl >/dev/null && make sqlite3.c >/dev/null &&
    $CROSS_CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o &&
    $HOST-ar rcs libsqlite3.a sqlite3.o &&
    cp sqlite3.h sqlite3ext.h "$PREFIX/include/" && cp libsqlite3.a "$PREFIX/lib/")
}

build_re2() {
  local src
  src=$(fetch_source re2)
  # The Debian source leaves out the generated tables; they are made again from the Unicode
  # data of the unicode-data package, as the package's own build does.
  rm -rf "$WORK/re2-src" && cp -a "$src" "$WORK/re2-src"
  make -C "$WORK/re2-src" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc \
    re2/unicode_groups.cc
  cross_cmake "$WORK/re2-src" "$WORK/re2" -DRE2_BUILD_TESTING=OFF
  if [ ! -f "$PREFIX/lib/pkgconfig/re2.pc" ]; then
    mkdir -p "$PREFIX/lib/pkgconfig"
    cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: 0.0.0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
  fi
}

build_fmt_spdlog() {
  local src
  src=$(fetch_source fmtlib)
  cross_cmake "$src" "$WORK/fmt" -DFMT_TEST=OFF -DFMT_DOC=OFF
  src=$(fetch_source spdlog)
  cross_cmake "$src" "$WORK/spdlog" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
}

build_nlohmann() {
  local src
  src=$(fetch_source nlohmann-json3)
  cross_cmake "$src" "$WORK/nlohmann" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_libdeflate() {
  local src
  src=$(fetch_source libdeflate)
  rm -rf "$WORK/libdeflate" && cp -a "$src" "$WORK/libdeflate"
  make -C "$WORK/libdeflate" -j"$JOBS" CC="$CROSS_CC" AR=$HOST-ar DISABLE_SHARED=1 \
    PREFIX="$PREFIX" install
  # Its Makefile names the static library the MSVC way on Windows targets.
  mv "$PREFIX/lib/libdeflatestatic.lib" "$PREFIX/lib/libdeflate.a"
}

build_portaudio() {
  local src
  src=$(fetch_source portaudio19)
  rm -rf "$WORK/portaudio" && cp -a "$src" "$WORK/portaudio"
  (cd "$WORK/portaudio" && patch -p1 <"$ROOT/scripts/windows/portaudio-mingw-wasapi.patch" >/dev/null &&
    autoreconf -fi >/dev/null 2>&1 &&
    ./configure --host=$HOST CC="$CROSS_CC" CXX="$CROSS_CXX" --prefix="$PREFIX" --enable-static \
      --disable-shared --with-winapi=wasapi,wmme >/dev/null &&
    make -j"$JOBS" >/dev/null && make install >/dev/null)
  # -mthreads (thread-safe exceptions of the old win32 thread model) is what the posix-thread
  # compiler does anyway; on the consumers' command line it only splits the precompiled header.
  sed -i 's/ -mthreads//' "$PREFIX/lib/pkgconfig/portaudio-2.0.pc"
}

build_ffmpeg() {
  local src
  src=$(fetch_source ffmpeg)
  rm -rf "$WORK/ffmpeg" && mkdir -p "$WORK/ffmpeg"
  # Only what decoding a local test file needs: the file protocol, the containers and codecs of
  # common audio and video files, and the resampler.
  (cd "$WORK/ffmpeg" && "$src/configure" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$HOST- --cc="$CROSS_CC" --cxx="$CROSS_CXX" --prefix="$PREFIX" \
    --pkg-config=pkg-config --enable-static --disable-shared --disable-programs --disable-doc \
    --disable-autodetect --disable-network --disable-everything --disable-x86asm \
    --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
    --enable-protocol=file \
    --enable-demuxer=wav,mp3,mov,matroska,ogg,flac,aac,avi,w64 \
    --enable-decoder=pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,pcm_u8,mp3,mp3float,aac,aac_latm,flac,vorbis,opus,alac \
    --enable-parser=aac,mpegaudio,flac,vorbis,opus \
    --enable-swresample >/dev/null &&
    make -j"$JOBS" >/dev/null && make install >/dev/null)
}

build_opencc() {
  local ver tarball
  ver=$(version_of npm:opencc)
  mkdir -p "$SRC/opencc-$ver"
  if [ ! -f "$SRC/opencc-$ver/.unpacked" ]; then
    (cd "$SRC/opencc-$ver" && npm pack --silent "opencc@$ver" >/dev/null &&
      tar xzf opencc-"$ver".tgz && touch .unpacked)
  fi
  tarball=$SRC/opencc-$ver/package
  cross_cmake "$ROOT/scripts/windows/opencc" "$WORK/opencc" -DOPENCC_SOURCE="$tarball" \
    -DOPENCC_VERSION="$ver"
  # The conversion tables: the host's opencc package has them in the same format.
  mkdir -p "$PREFIX/share/opencc"
  cp /usr/share/opencc/t2s.json /usr/share/opencc/TSPhrases.ocd2 \
    /usr/share/opencc/TSCharacters.ocd2 "$PREFIX/share/opencc/"
}

build_googletest() {
  cross_cmake /usr/src/googletest "$WORK/googletest" -Dgtest_disable_pthreads=OFF
}

build_boost_config() {
  # Boost's headers are the host package's (they are the same on every system); Boost.URL is
  # compiled from its own source header into the one library it needs.
  mkdir -p "$PREFIX/boost/include" "$PREFIX/lib/cmake/Boost"
  ln -sfn /usr/include/boost "$PREFIX/boost/include/boost"
  rm -rf "$WORK/boost_url" && mkdir -p "$WORK/boost_url"
  echo '#include <boost/url/src.hpp>' >"$WORK/boost_url/url.cpp"
  $CROSS_CXX -std=c++20 -O2 -isystem "$PREFIX/boost/include" -c "$WORK/boost_url/url.cpp" \
    -o "$WORK/boost_url/url.o"
  $HOST-ar rcs "$PREFIX/lib/libboost_url.a" "$WORK/boost_url/url.o"
  cp "$ROOT/scripts/windows/BoostConfig.cmake" "$ROOT/scripts/windows/BoostConfigVersion.cmake" \
    "$PREFIX/lib/cmake/Boost/"
}

build_dependencies() {
  mkdir -p "$PREFIX/include" "$PREFIX/lib" "$SRC" "$WORK"
  local step
  for step in zlib_config openssl curl protobuf sqlite3 re2 fmt_spdlog nlohmann libdeflate \
    portaudio ffmpeg opencc googletest boost_config; do
    if ! built "$step"; then
      echo "build-windows: building $step"
      local t0=$SECONDS
      # Not under `if`: there bash would ignore errexit inside the step.
      set +e
      (
        set -e
        "build_$step"
      ) >"$WORK/$step.log" 2>&1
      local rc=$?
      set -e
      if [ $rc -ne 0 ]; then
        tail -30 "$WORK/$step.log" >&2
        echo "build-windows: $step failed; its log is $WORK/$step.log" >&2
        exit 1
      fi
      echo "build-windows: $step took $((SECONDS - t0)) s" | tee -a "$PREFIX/build-times"
      stamp "$step"
    fi
  done
  # The build trees are not needed once everything is in the prefix; the sources stay cached.
  rm -rf "$WORK"
}
