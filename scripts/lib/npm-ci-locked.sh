# Sourced by the test scripts: npmCiLocked DIR installs DIR's npm packages exactly as its committed
# package-lock.json pins them, and only when that lockfile changed since the last install.
npmCiLocked() {
  local dir=$1 stamp=$1/node_modules/.installed-lock
  if ! cmp -s "$dir/package-lock.json" "$stamp"; then
    printf '\n==> npm ci (%s)\n' "$dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}
