// A file-safe identifier from a preset's display name: saving the same name
// again replaces that preset. Separators, drive colons and ".." runs, which
// the store refuses, are folded away.
export function presetId(display: string): string {
  return display.trim().replace(/[/\\:]+/g, '-').replace(/\.\.+/g, '.').replace(/^\.$/, '-')
}
