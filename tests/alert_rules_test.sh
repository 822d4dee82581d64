#!/usr/bin/env bash
# The example alerting rules under Debian's promtool: `check rules` (the file and its
# expressions) and `test rules` (the alerts fire when they should and not before).
# Usage: alert_rules_test.sh RULES TESTS
set -euo pipefail
rules=$1
tests=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$rules" "$tmp/vintrel-alerts.yml"
cp "$tests" "$tmp/vintrel-alerts.test.yml"
cd "$tmp"
promtool check rules vintrel-alerts.yml
promtool test rules vintrel-alerts.test.yml
