// The first stop of the Tab key in both interfaces' frames: it jumps past the title bar and the navigation to the
// screen. The target is focused directly rather than through the address's fragment, which would go into the history.
export function SkipLink({ target, label, class: className }: { target: string; label: string; class: string }) {
  return (
    <a
      class={className}
      href={`#${target}`}
      onClick={(e) => {
        e.preventDefault();
        document.getElementById(target)?.focus();
      }}
    >
      {label}
    </a>
  );
}
