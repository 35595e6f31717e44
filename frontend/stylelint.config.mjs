// The style-sheet lint (run by src/styles/stylesheets.test.ts): the recommended set, whose rules each flag a fault
// (a sheet that does not parse, an unknown property, unit, function, pseudo-class or value, a duplicate selector or
// property, an invalid hex colour, ...), plus a few more of that kind, and no rule of layout or taste.
export default {
  extends: ['stylelint-config-recommended'],
  // A custom property or animation may be defined in another sheet: all of them count as its definitions.
  referenceFiles: ['src/**/*.css'],
  rules: {
    // It asks that rules of lower specificity come first across a whole sheet, which our sheets do not follow: a
    // component's hover and focus rules stand with the component. Not a fault.
    'no-descending-specificity': null,
    'color-no-invalid-hex': true,
    'function-no-unknown': true,
    'unit-no-unknown': true,
    'no-unknown-animations': true,
    'no-unknown-custom-properties': true,
  },
};
