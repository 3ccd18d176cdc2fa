#!/usr/bin/env bash
# The Java classes ship as two jars: quorvel-sdk.jar for Android (only java.base and java.logging,
# no desktop class) and quorvel-desktop.jar, the javax.sound host, which starts its demo by itself.
#   two_jars_test.sh JDEPS JAR SDK_JAR DESKTOP_JAR JAVA
set -euo pipefail
jdeps=$1 jar=$2 sdk=$3 desktop=$4 java=$5
[ -x "$jdeps" ] || { echo "FAIL: jdeps (from the JDK) is needed to read the jars' modules"; exit 1; }
status=0
modules=$("$jdeps" --print-module-deps "$sdk")
[ "$modules" = "java.base,java.logging" ] || [ "$modules" = "java.base" ] ||
  { echo "FAIL: quorvel-sdk.jar needs $modules"; status=1; }
if "$jar" tf "$sdk" | grep -q 'desktop/'; then
  echo "FAIL: quorvel-sdk.jar holds desktop classes"
  status=1
fi
"$jar" tf "$desktop" | grep -q 'com/quorvel/sdk/desktop/QVDesktopHost.class' ||
  { echo "FAIL: quorvel-desktop.jar lacks the desktop host"; status=1; }
# The demo's usage comes from the desktop jar alone, with quorvel-sdk.jar found beside it.
usage=$("$java" -jar "$desktop" 2>&1 || true)
echo "$usage" | grep -q 'send' || { echo "FAIL: java -jar quorvel-desktop.jar printed: $usage"; status=1; }
exit $status
