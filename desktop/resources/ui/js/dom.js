// A few DOM helpers.

export const $ = (id) => document.getElementById(id);

// A new element: attributes (a "text" member sets its text) and children.
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'text') element.textContent = value;
    else if (name.startsWith('on')) element.addEventListener(name.slice(2), value);
    else if (value === true) element.setAttribute(name, '');
    else if (value !== false && value !== undefined && value !== null) element.setAttribute(name, value);
  }
  for (const child of children) if (child) element.append(child);
  return element;
}

// Sets the text only when it changed (no layout work for the same words).
export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export function show(element, visible) {
  if (element.hidden === visible) element.hidden = !visible;
}

// Sets a form control's value unless the user is editing it.
export function setValue(control, value) {
  if (document.activeElement === control) return;
  if (control.type === 'checkbox') {
    if (control.checked !== Boolean(value)) control.checked = Boolean(value);
  } else if (control.value !== String(value)) {
    control.value = String(value);
  }
}
