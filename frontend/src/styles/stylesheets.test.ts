// The style-sheet lint over every sheet of the front end, with the rules of stylelint.config.mjs. A sheet the
// browser cannot read as meant (an unclosed block drops every rule after it) fails here with its file and line.
import stylelint from 'stylelint';
import { describe, expect, it } from 'vitest';

const frontend = decodeURIComponent(new URL('../../', import.meta.url).pathname);
const configFile = `${frontend}stylelint.config.mjs`;

function problems(results: stylelint.LintResult[]): string[] {
  return results.flatMap((r) => {
    const file = (r.source ?? '<code>').slice(frontend.length);
    return [
      ...r.warnings.map((w) => `${file}:${w.line}:${w.column} ${w.text}`),
      ...r.invalidOptionWarnings.map((w) => `${file}: ${w.text}`),
    ];
  });
}

describe('style sheets', () => {
  it('pass the lint', async () => {
    const { results } = await stylelint.lint({ files: 'src/**/*.css', cwd: frontend, configFile });
    expect(results.map((r) => r.source?.slice(frontend.length))).toContain('src/v2/styles.css');
    expect(problems(results)).toEqual([]);
  });

  // The lint is only as good as its rules: each fault it is kept for, in a sheet of its own (with no other sheet
  // defining custom properties or animations for it).
  it.each([
    ['an unclosed block', '.a {\n  display: block;\n\n.b {\n  top: 0;\n}\n', 'CssSyntaxError'],
    ['an unknown property', '.a {\n  colr: red;\n}\n', 'property-no-unknown'],
    ['an invalid value', '.a {\n  display: blok;\n}\n', 'declaration-property-value-no-unknown'],
    ['an invalid hex colour', '.a {\n  color: #ggg;\n}\n', 'color-no-invalid-hex'],
    ['an unknown unit', '.a {\n  width: 10pz;\n}\n', 'unit-no-unknown'],
    ['a duplicate property', '.a {\n  top: 0;\n  left: 0;\n  top: 1px;\n}\n', 'declaration-block-no-duplicate-properties'],
    ['a duplicate selector', '.a {\n  top: 0;\n}\n\n.a {\n  left: 0;\n}\n', 'no-duplicate-selectors'],
    ['an unknown pseudo-class', '.a:hovr {\n  top: 0;\n}\n', 'selector-pseudo-class-no-unknown'],
    ['a custom property defined nowhere', '.a {\n  color: var(--no-such-colour);\n}\n', 'no-unknown-custom-properties'],
    ['an animation defined nowhere', '.a {\n  animation: no-such-spin 1s;\n}\n', 'no-unknown-animations'],
  ])('catch %s', async (_fault, code, rule) => {
    const { default: config } = (await import(/* @vite-ignore */ configFile)) as { default: stylelint.Config };
    const { results } = await stylelint.lint({
      code,
      codeFilename: `${frontend}src/fault.css`,
      config: { ...config, referenceFiles: undefined },
      configBasedir: frontend,
    });
    expect(results[0].warnings.map((w) => w.rule)).toContain(rule);
  });
});
