// The product's mark and word mark, drawn in the current text colour (white on dark, black on light).
export function LogoMark({ size = 22 }: { size?: number }) {
  return (
    <svg class="logo-mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <path fill="currentColor" d="M4 5h6.2L16 19.4 21.8 5H28L18.6 27h-5.2z" />
      <circle cx="25.5" cy="24.5" r="2.5" fill="currentColor" opacity="0.65" />
    </svg>
  );
}

export function Logo({ label = 'Velmora' }: { label?: string }) {
  return (
    <span class="logo" role="img" aria-label={label}>
      <LogoMark />
      <span class="logo__word" aria-hidden="true">
        VELMORA
      </span>
    </span>
  );
}
