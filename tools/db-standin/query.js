'use strict';
// Query parameters of a GET: orderBy with startAt/endAt/equalTo/limitToFirst/limitToLast.
// The project's rules define no ".indexOn", so as on the service only orderBy="$key" works;
// ordering by "$value" or by a child answers 400 "Index not defined".

const { DbError, isPlainObject, compareKeys, pathString } = require('./tree');

const FILTERS = ['startAt', 'endAt', 'equalTo', 'limitToFirst', 'limitToLast'];

function parseJsonParam(name, text) {
  try {
    return JSON.parse(text);
  } catch {
    throw new DbError(400, `${name} must be a valid JSON encoded value`);
  }
}

function hasQuery(params) {
  return params.has('orderBy') || FILTERS.some((f) => params.has(f));
}

// Applies the query to a value already in output form. `segments` is the node's path.
function applyQuery(value, params, segments) {
  if (!params.has('orderBy')) throw new DbError(400, 'orderBy must be defined when other query parameters are defined');
  const orderBy = parseJsonParam('orderBy', params.get('orderBy'));
  if (typeof orderBy !== 'string') throw new DbError(400, 'orderBy must be a valid JSON encoded path');
  if (orderBy !== '$key') {
    const index = orderBy === '$value' ? '.value' : orderBy;
    throw new DbError(400, `Index not defined, add ".indexOn": "${index}", for path "${pathString(segments)}", to the rules`);
  }
  const limits = {};
  for (const name of ['limitToFirst', 'limitToLast']) {
    if (!params.has(name)) continue;
    const n = parseJsonParam(name, params.get(name));
    if (!Number.isInteger(n) || n < 0) throw new DbError(400, `${name} must be a positive integer`);
    limits[name] = n;
  }
  if ('limitToFirst' in limits && 'limitToLast' in limits) {
    throw new DbError(400, 'Only one of limitToFirst and limitToLast may be specified');
  }
  const bounds = {};
  for (const name of ['startAt', 'endAt', 'equalTo']) {
    if (!params.has(name)) continue;
    const b = parseJsonParam(name, params.get(name));
    if (typeof b !== 'string') throw new DbError(400, `${name} must be a string when ordering by key`);
    bounds[name] = b;
  }
  if (value === null || typeof value !== 'object') return value;
  const obj = isPlainObject(value) ? value : Object.fromEntries(value.map((v, i) => [String(i), v]).filter(([, v]) => v !== null));
  let keys = Object.keys(obj).sort(compareKeys);
  if ('equalTo' in bounds) keys = keys.filter((k) => compareKeys(k, bounds.equalTo) === 0);
  if ('startAt' in bounds) keys = keys.filter((k) => compareKeys(k, bounds.startAt) >= 0);
  if ('endAt' in bounds) keys = keys.filter((k) => compareKeys(k, bounds.endAt) <= 0);
  if ('limitToFirst' in limits) keys = keys.slice(0, limits.limitToFirst);
  if ('limitToLast' in limits) keys = limits.limitToLast === 0 ? [] : keys.slice(-limits.limitToLast);
  const out = {};
  for (const k of keys) out[k] = obj[k];
  // A filtered result is an object, never turned back into an array.
  return out;
}

module.exports = { hasQuery, applyQuery };
